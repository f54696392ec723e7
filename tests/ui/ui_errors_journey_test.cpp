// Failures as a player with no internet reads them in the real window: Play,
// a catalogue search and the community tabs each say in the window's language
// what went wrong and what to do, with no address or body on show; the
// native text waits behind "Details".

#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace journey;

struct OfflineTexts {
    std::string suffix;
    std::string refused;   // the sentence of a connection that could not be made
    std::string sign_in;   // the community profile's sign-in button
};

class OfflineErrorsJourney : public WindowJourney {
  protected:
    // The box `box` (a selector) shows `sentence` alone, with no address,
    // body or native wording, and its details hold the native text.
    void plain_error_in(const std::string& box, const std::string& sentence, const std::string& native_part,
                        const std::string& picture) {
        const std::string q = "document.querySelector(" + quoted(box) + ")";
        ASSERT_TRUE(driver_->wait_until("return !!" + q + "?.querySelector('[data-testid=\"error-text\"]');", 120s));
        EXPECT_EQ(driver_->execute("return " + q + ".querySelector('[data-testid=\"error-text\"]').innerText;").as_string(),
                  sentence);
        const auto shown = driver_->execute("return " + q + ".innerText;").as_string();
        for (const char* raw : {"://", "127.0.0.1", "Couldn't", "request", "body", "%"})
            EXPECT_EQ(shown.find(raw), std::string::npos) << raw << " in: " << shown;
        EXPECT_FALSE(driver_->execute("return !!document.querySelector('.toast-error');").as_bool());
        shot(picture);

        driver_->execute("return " + q + ".querySelector('[data-testid=\"error-details-toggle\"]').click(), true;");
        ASSERT_TRUE(driver_->wait_until("return !!" + q + ".querySelector('[data-testid=\"error-details\"]');"));
        const auto details = driver_->execute("return " + q + ".querySelector('[data-testid=\"error-details\"]').innerText;").as_string();
        EXPECT_NE(details.find(native_part), std::string::npos) << details;
        EXPECT_TRUE(driver_->execute("return !!" + q + ".querySelector('[data-testid=\"error-copy\"]');").as_bool());
        shot(picture + "_details");
    }

    void tour(const OfflineTexts& texts) {
        seed_installation("Offline");
        // The launcher's own services are named too, so that they fail the
        // way the others do rather than as absent from this build.
        open_window({{"backend", "http://127.0.0.1:9"}, {"backend_content", "http://127.0.0.1:9"}});

        // Play: the version's file cannot be fetched.
        ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"play\"]')?.disabled;"));
        driver_->click(testid("play"));
        plain_error_in("[data-testid=\"game-error\"]", texts.refused, "Couldn't connect to server", "errors_play_" + texts.suffix);
        // What helps next: again, and the console settings one click away.
        EXPECT_TRUE(driver_->execute("return !!document.querySelector('[data-testid=\"game-error\"] [data-testid=\"error-retry\"]');").as_bool());
        driver_->click("[data-testid=\"game-error\"] [data-testid=\"error-network\"]");
        ASSERT_TRUE(driver_->wait_until("return location.hash === '#/settings/network';"));
        go("main");
        driver_->click("[data-testid=\"game-error\"] [data-testid=\"game-error-console\"]");
        ASSERT_TRUE(driver_->wait_until("return location.hash === '#/settings/console';"));

        // A catalogue search.
        go("search");
        plain_error_in(".page-search [data-testid=\"error\"]", texts.refused, "Couldn't connect to server", "errors_search_" + texts.suffix);

        // The community's news, and its profile, which wants a sign-in rather than a retry.
        go("community");
        plain_error_in(".community-body [data-testid=\"error\"]", texts.refused, "Couldn't connect to server", "errors_community_" + texts.suffix);
        driver_->click(testid("community-profile"));
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('.community-body [data-testid=\"sign-in\"]');", 60s));
        EXPECT_EQ(driver_->execute("return document.querySelector('.community-body [data-testid=\"sign-in\"]').innerText;").as_string(),
                  texts.sign_in);
        EXPECT_FALSE(driver_->execute("return !!document.querySelector('.community-body [data-testid=\"error-retry\"]');").as_bool());
        shot("errors_community_profile_" + texts.suffix);
    }
};

TEST_F(OfflineErrorsJourney, SaysWhatFailedInRussian) {
    tour({"ru",
          "Не удалось подключиться к серверу: проверьте подключение к интернету и прокси в настройках сети, затем повторите попытку.",
          "Войти в Wrenfold"});
}

TEST_F(OfflineErrorsJourney, SaysWhatFailedInEnglish) {
    use_english();
    tour({"en",
          "Could not connect to the server: check your internet connection and the proxy in the network settings, then try again.",
          "Sign in to Wrenfold"});
}

}  // namespace
