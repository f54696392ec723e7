// The community's social network in the real window against the backend's
// social fake: a signed-in player writes a post, likes it, comments on it
// and deletes it; a signed-out player gets the way in instead of the
// composer; a build without the social service says so in one calm line.

#include "support/social/backend_fakes.hpp"
#include "support/social/social_network.hpp"
#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace journey;
using wrenfold::testing::http::CapturedRequest;
namespace social = wrenfold::testing::social;

struct Texts {
    std::string suffix;
    std::string post;           // what the player writes
    std::string comment;        // their comment on it
    std::string sign_in;        // the sign-in button
    std::string unconfigured;   // the calm line without the service
    std::string deleted;        // the toast after the delete
};

const Texts kRussian{"ru", "Первая запись из окна #wrenfold", "Комментарий к своей записи", "Войти в Wrenfold",
                     "Лента сообщества недоступна в этой сборке лаунчера.", "Запись удалена"};
const Texts kEnglish{"en", "A first post from the window #wrenfold", "A comment on my own post", "Sign in to Wrenfold",
                     "The community feed is not available in this build of the launcher.", "Post deleted"};

void PrintTo(const Texts& texts, std::ostream* os) { *os << texts.suffix; }

// A long post of someone else's: words, one unbroken run and markup that
// must stay text.
const std::string kLongPost =
    "Survival log, day 41. " + std::string(60, 'W') + " <b>not bold</b> <img src=x onerror=alert(1)> " +
    [] {
        std::string s;
        for (int i = 0; i < 40; ++i) s += "The base grows one chunk at a time and the farms keep up. ";
        return s;
    }();

std::string card_with(const std::string& text) {
    return "[...document.querySelectorAll('[data-testid=\"post\"]')].find(p => p.innerText.includes(" + quoted(text) + "))";
}

class SocialJourney : public WindowJourney, public ::testing::WithParamInterface<Texts> {
  protected:
    void SetUp() override {
        WindowJourney::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!has_command("social_create_post") || !has_command("social_feed"))
            GTEST_SKIP() << "this build has no social commands";
        if (GetParam().suffix == "en") use_english();
        network_.add_profile("Tester", "Test Pilot", "Flies things over the spawn");
        network_.add_post("Tester", kLongPost, {"survival"});
    }

    void TearDown() override {
        // The window goes before the fakes it talks to.
        driver_.reset();
        WindowJourney::TearDown();
    }

    void open_feed(const std::map<std::string, std::string>& services) {
        open_window(services);
        go("community");
        driver_->click(testid("community-feed"));
    }

    std::string shown() { return driver_->execute("return document.body.innerText;").as_string(); }

    std::vector<CapturedRequest> sent(const std::string& method, const std::string& path) {
        std::vector<CapturedRequest> out;
        for (const auto& r : fakes_.social_requests(path))
            if (r.method == method) out.push_back(r);
        return out;
    }

    social::BackendFakes fakes_;
    social::SocialNetwork network_{fakes_};
};

TEST_P(SocialJourney, WritesLikesCommentsAndDeletesAPost) {
    const auto& texts = GetParam();
    social::seed_backend_account("FAKETOKEN-social-window", launcher_dir_ / "profiles.json");
    open_feed(fakes_.services());

    // Someone's long post wraps inside its card, and its markup is text.
    ASSERT_TRUE(page_shows("Survival log, day 41.")) << shown();
    EXPECT_TRUE(page_shows("<b>not bold</b> <img src=x onerror=alert(1)>"));
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('[data-testid=\"post-text\"] b, [data-testid=\"post-text\"] img');").as_bool());
    EXPECT_TRUE(driver_->execute("const c = " + card_with("Survival log") + "; return c.scrollWidth <= c.clientWidth + 1 && "
                                 "document.documentElement.scrollWidth <= document.documentElement.clientWidth + 1;").as_bool());
    shot("social_feed_" + texts.suffix);

    // A new post goes to the service and to the top of the feed.
    driver_->element(testid("composer-text"));
    driver_->type(testid("composer-text"), texts.post);
    driver_->click(testid("composer-publish"));
    ASSERT_TRUE(driver_->wait_until("return !!" + card_with(texts.post) + ";")) << shown();
    ASSERT_TRUE(network_.post_text("p2")) << "no post was created";
    EXPECT_EQ(*network_.post_text("p2"), texts.post);
    const auto created = sent("POST", "posts");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_NE(created[0].body.find(R"("tags":["wrenfold"])"), std::string::npos) << created[0].body;
    EXPECT_EQ(created[0].header("authorization").value_or(""), "Bearer FAKETOKEN-social-window");
    EXPECT_EQ(driver_->execute("return document.querySelector('[data-testid=\"composer-text\"]').value;").as_string(), "");

    // The like is sent once and counted on the card.
    driver_->execute("return " + card_with(texts.post) + ".querySelector('[data-testid=\"post-like\"]').click(), true;");
    ASSERT_TRUE(driver_->wait_until("const l = " + card_with(texts.post) + ".querySelector('[data-testid=\"post-like\"]');"
                                    "return l.getAttribute('aria-pressed') === 'true' && l.innerText.includes('1');"));
    EXPECT_EQ(network_.likes("p2"), 1u);
    EXPECT_EQ(sent("POST", "posts/p2/like").size(), 1u);
    shot("social_posted_" + texts.suffix);

    // The post's own view: a comment goes in below it.
    driver_->execute("return " + card_with(texts.post) + ".querySelector('[data-testid=\"post-open\"]').click(), true;");
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"post-view\"]');"));
    driver_->element(testid("comment-text"));
    driver_->type(testid("comment-text"), texts.comment);
    driver_->click(testid("comment-send"));
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"comment-list\"]')?.innerText.includes(" +
                                    quoted(texts.comment) + ");")) << shown();
    EXPECT_EQ(network_.comments("p2"), std::vector<std::string>{texts.comment});
    ASSERT_EQ(sent("POST", "posts/p2/comments").size(), 1u);
    EXPECT_EQ(sent("POST", "posts/p2/comments")[0].body, "{\"text\":" + wrenfold::json::to_text(texts.comment) + "}");
    EXPECT_FALSE(sent("POST", "posts/p2/view").empty());
    shot("social_post_view_" + texts.suffix);

    // Deleting asks first, then the post is gone from the view and the feed.
    driver_->click("[data-testid=\"post-view\"] " + testid("post-menu"));
    driver_->click("[data-testid=\"post-view\"] " + testid("post-delete"));
    driver_->click(testid("confirm-yes"));
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"post-view\"]');")) << shown();
    EXPECT_TRUE(page_shows(texts.deleted));
    EXPECT_TRUE(driver_->wait_until("return !" + card_with(texts.post) + ";"));
    EXPECT_TRUE(page_shows("Survival log, day 41."));
    EXPECT_FALSE(network_.has_post("p2"));
    EXPECT_EQ(sent("DELETE", "posts/p2").size(), 1u);
    shot("social_deleted_" + texts.suffix);
}

TEST_P(SocialJourney, OffersTheSignInToASignedOutPlayer) {
    const auto& texts = GetParam();
    open_feed(fakes_.services());
    // The feed is public; writing wants the launcher account.
    ASSERT_TRUE(page_shows("Survival log, day 41.")) << shown();
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('.community-body [data-testid=\"sign-in\"]');"));
    EXPECT_EQ(driver_->text_of(".community-body [data-testid=\"sign-in\"]"), texts.sign_in);
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('[data-testid=\"composer\"]');").as_bool());
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('.community-body .error-state');").as_bool());
    shot("social_signed_out_" + texts.suffix);
    driver_->click(testid("community-profile"));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('.community-body [data-testid=\"sign-in\"]');"));
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('.community-body [data-testid=\"error-retry\"]');").as_bool());
    // Nothing that needs the account was asked for.
    EXPECT_TRUE(fakes_.social_requests("me/profile").empty());
    EXPECT_TRUE(sent("POST", "posts").empty());
}

TEST_P(SocialJourney, SaysCalmlyThatTheBuildHasNoSocialService) {
    const auto& texts = GetParam();
    social::seed_backend_account("FAKETOKEN-social-window", launcher_dir_ / "profiles.json");
    open_feed({{"backend", ""}});
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"social-unconfigured\"]');")) << shown();
    EXPECT_EQ(driver_->text_of(testid("social-unconfigured")), texts.unconfigured);
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('.community-body .error-state, .community-body [data-testid=\"composer\"]');").as_bool());
    shot("social_unconfigured_" + texts.suffix);
    driver_->click(testid("community-profile"));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('.community-body [data-testid=\"social-unconfigured\"]');"));
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('.community-body .error-state');").as_bool());
    EXPECT_TRUE(fakes_.backend.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, SocialJourney, ::testing::Values(kRussian, kEnglish),
                         [](const auto& info) { return info.param.suffix; });

}  // namespace
