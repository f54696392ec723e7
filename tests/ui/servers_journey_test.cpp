// The community's servers and news in the real window, against the backend's
// loopback fakes: the catalogue is paged; a server opens its details and
// rules, goes into the server list of the installation the player chose, and
// starts that installation straight onto it. The start waits on a version
// document a loopback server holds, so the dialog shows the download in the
// page's language; cancelled and tried again, the document is missing and
// the launch's failure is told in that language. The news is searched,
// narrowed to a category and one post opened, its body text only; the
// changelog names its channel in the page's language. Both languages.

#include "installation/model.hpp"
#include "profile/model.hpp"
#include "support/http/query_pairs.hpp"
#include "support/http/scripted_server.hpp"
#include "support/social/backend_fakes.hpp"
#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ostream>
#include <string>

namespace {

using namespace journey;
using wrenfold::testing::http::CapturedRequest;
using wrenfold::testing::http::query_pairs;
using wrenfold::testing::http::Reply;
using wrenfold::testing::http::ScriptedServer;
namespace social = wrenfold::testing::social;

struct Texts {
    std::string suffix, locale;
    std::string page_two;     // the pager on the second page
    std::string rules;        // the rules' heading
    std::string added;        // the toast after adding to the server list
    std::string starting;     // the line above the launch's state
    std::string connecting;   // the download's label while nothing is known
    std::string no_rules;     // a server without rules
    std::string nothing;      // a search that finds nothing
    std::string channel;      // "beta" and the day in the page's language
};

const Texts kRussian{.suffix = "ru",
                     .locale = "ru",
                     .page_two = "Страница 2 из 2",
                     .rules = "Правила",
                     .added = "«Wren Survival» добавлен в список серверов установки «Wren»",
                     .starting = "«Wren» запускается и подключится к play.wren.test:25570",
                     .connecting = "Подготовка файлов игры",
                     .no_rules = "Сервер не указал правил",
                     .nothing = "Ничего не нашлось",
                     .channel = "Бета · 1 июн. 2024 г."};
const Texts kEnglish{.suffix = "en",
                     .locale = "en",
                     .page_two = "Page 2 of 2",
                     .rules = "Rules",
                     .added = "\"Wren Survival\" is in the server list of \"Wren\"",
                     .starting = "\"Wren\" starts and joins play.wren.test:25570",
                     .connecting = "Getting the game's files ready",
                     .no_rules = "This server lists no rules",
                     .nothing = "No news matches",
                     .channel = "Beta · Jun 1, 2024"};

void PrintTo(const Texts& texts, std::ostream* os) { *os << texts.suffix; }

std::string query_value(const CapturedRequest& r, const std::string& name) {
    for (const auto& [k, v] : query_pairs(r.query))
        if (k == name) return v;
    return "";
}

// Twenty servers on the first page, three on the second.
Reply catalogue_page(const CapturedRequest& r) {
    const bool second = query_value(r, "page") == "1";
    std::string content;
    const auto add = [&](const std::string& server) { content += (content.empty() ? "" : ",") + server; };
    if (!second) {
        add(R"({"id":"s1","name":"Wren Survival","address":"play.wren.test","port":25570,"version":"1.21",)"
            R"("description":"Vanilla survival since 2019","online":12,"maxPlayers":100})");
        for (int i = 2; i <= 20; ++i) add(fmt::format(R"({{"id":"s{0}","name":"Filler {0}","address":"filler{0}.test"}})", i));
    } else {
        add(R"({"id":"far","name":"Far Lands","address":"far.test","description":"The edge of the world"})");
        add(R"({"id":"s22","name":"Filler 22","address":"filler22.test"})");
        add(R"({"id":"s23","name":"Filler 23","address":"filler23.test"})");
    }
    return Reply::json(fmt::format(R"({{"content":[{}],"page":{{"number":{},"size":20,"totalElements":23,"totalPages":2}}}})",
                                   content, second ? 1 : 0));
}

std::string post(long id, const std::string& title, const std::string& category, const std::string& body) {
    using wrenfold::json::to_text;
    return fmt::format(R"({{"id":{},"attributes":{{"slug":"post-{}","creationDate":"2024-05-0{}T10:00:00.000Z","category":{},)"
                       R"("page":{{"title":{},"description":{},"body":{}}}}}}})",
                       id, id, id, to_text(category), to_text(title), to_text("About " + title), to_text(body));
}

class ServersJourney : public WindowJourney, public ::testing::WithParamInterface<Texts> {
  protected:
    void SetUp() override {
        WindowJourney::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* c : {"servers_catalog", "server_details", "server_rules", "start_minecraft_connected", "add_server_to_list", "get_news"})
            if (!has_command(c)) GTEST_SKIP() << "this build's command table has no " << c;
        if (GetParam().suffix == "en") use_english();
        // The catalogue and the social service are settings; the client waits
        // longer than the held version document lasts in the journey.
        auto settings = read_file(launcher_dir_ / "common.json");
        const std::string at = R"("network_settings":{)";
        settings.insert(settings.find(at) + at.size(),
                        R"("request_timeout":300,"social_base_url":")" + fakes_.backend.origin() + R"(/api/v1/social",)" +
                            R"("servers_base_url":")" + fakes_.backend.origin() + R"(/api/v1/servers",)");
        write_file(launcher_dir_ / "common.json", settings);
        // The first start waits for the version document; the next finds none.
        meta_.route("/v/1.21.json", {Reply::json("{}").after(std::chrono::minutes(10)), Reply::status(404, "gone")});
        write_version_list(meta_.url("/v/1.21.json"));
        // "Home" is current; the player chooses "Wren".
        namespace model = wrenfold::installation::model;
        model::InstallationConfiguration registry;
        auto home = model::Installation::make("Home", "1.21");
        home.id = "home";
        auto wren = model::Installation::make("Wren", "1.21");
        wren.id = "wren";
        registry.installations = {home, wren};
        registry.current_installation = "home";
        write_file(launcher_dir_ / "installations.json", wrenfold::json::to_text(registry));
        // One offline account, selected.
        write_file(launcher_dir_ / "profiles.json", wrenfold::json::to_text(wrenfold::profile::ProfilesConfiguration()));

        fakes_.catalogue("catalog", catalogue_page);
        fakes_.catalogue("catalog/s1", Reply::json(R"({"id":"s1","name":"Wren Survival","address":"play.wren.test","port":25570,)"
                                                   R"("description":"Vanilla survival since 2019. Land claims, a market and weekly events.",)"
                                                   R"("versions":["1.21","1.20.4"],"tags":["survival","economy"],"online":12,"maxPlayers":100,)"
                                                   R"("website":"https://wren.test"})"));
        fakes_.catalogue("catalog/s1/rules", Reply::json(R"(["No griefing",{"title":"Chat","text":"Be kind in chat"}])"));
        fakes_.catalogue("catalog/far", Reply::json(R"({"id":"far","name":"Far Lands"})"));
        fakes_.catalogue("catalog/far/rules", Reply::json("[]"));
        const std::string body = "## Tonight\n\nThe <b>market</b> opens; read [the guide](https://wren.test/guide).\n\n- Land claims\n- Weekly events";
        fakes_.news([body](const CapturedRequest& r) {
            if (!query_value(r, "filters[page][title][$containsi]").empty())
                return Reply::json(social::strapi_answer({}, 1, 0, 0));
            return Reply::json(social::strapi_answer({post(7, "Market night", "Events", body), post(6, "Update 2.0.7", "Updates", "Fixes.")}, 1, 1, 2));
        });
        fakes_.news_in("Events", Reply::json(social::strapi_answer({post(7, "Market night", "Events", body)}, 1, 1, 1)));
        fakes_.releases(Reply::json(R"({"items":[{"version":"2.1.0-beta.1","channel":"beta","notes":"Servers",)"
                                    R"("pub_date":"2024-06-01T10:00:00Z"}],"page":1,"page_count":1,"total":1})"));
    }

    void TearDown() override {
        // The window goes before the fakes it talks to.
        driver_.reset();
        WindowJourney::TearDown();
    }

    std::string row(const std::string& name) {
        return "[...document.querySelectorAll('[data-testid=\"server-row\"]')].find(r => r.querySelector('.server-name')?.textContent === " +
               quoted(name) + ")";
    }
    std::string launch_state() {
        return driver_->execute("return document.querySelector('[data-testid=\"server-launch\"]')?.dataset.state ?? 'none';").as_string();
    }
    std::string inside(const std::string& selector) {
        return driver_->execute("return document.querySelector(" + quoted(selector) + ")?.innerText ?? '';").as_string();
    }

    social::BackendFakes fakes_;
    ScriptedServer meta_;
};

TEST_P(ServersJourney, PagesTheCatalogueOpensAServerAndStartsTheChosenInstallationOntoIt) {
    const auto& texts = GetParam();
    open_window(fakes_.services());
    go("community");
    driver_->click(testid("community-servers"));
    ASSERT_TRUE(driver_->wait_until("return !!" + row("Wren Survival") + ";"));
    EXPECT_EQ(fakes_.catalogue_requests("catalog").at(0).target, "/api/v1/servers/catalog?page=0&size=20");
    EXPECT_TRUE(page_shows("play.wren.test:25570 · 1.21"));
    shot("servers_list_" + texts.suffix);

    // The second page, and back.
    driver_->click(testid("servers-next"));
    ASSERT_TRUE(driver_->wait_until("return !!" + row("Far Lands") + ";"));
    EXPECT_EQ(fakes_.catalogue_requests("catalog").back().target, "/api/v1/servers/catalog?page=1&size=20");
    EXPECT_EQ(inside(testid("servers-page")), texts.page_two);
    EXPECT_TRUE(driver_->execute("return document.querySelector('[data-testid=\"servers-next\"]').disabled;").as_bool());
    driver_->execute("return " + row("Far Lands") + ".querySelector('[data-testid=\"server-open\"]').click(), true;");
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"server-rules\"]')?.innerText.includes(" +
                                    quoted(texts.no_rules) + ");"));
    shot("servers_page_two_" + texts.suffix);
    driver_->click(testid("server-close"));
    driver_->click(testid("servers-prev"));
    ASSERT_TRUE(driver_->wait_until("return !!" + row("Wren Survival") + ";"));

    // Its details and rules.
    driver_->execute("return " + row("Wren Survival") + ".querySelector('[data-testid=\"server-open\"]').click(), true;");
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"server-details\"]')?.dataset.loaded === 'true';"));
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"server-rules\"]')?.innerText.includes('Be kind in chat');"));
    EXPECT_EQ(fakes_.catalogue_requests("catalog/s1").size(), 1u);
    EXPECT_EQ(fakes_.catalogue_requests("catalog/s1/rules").size(), 1u);
    const auto dialog = inside("[role=\"dialog\"]");
    for (const std::string& shown : {texts.rules, std::string("No griefing"), std::string("Land claims, a market"),
                                     std::string("1.20.4"), std::string("economy"), std::string("play.wren.test:25570")})
        EXPECT_NE(dialog.find(shown), std::string::npos) << shown << " in " << dialog;
    shot("servers_details_" + texts.suffix);

    // Into the server list of the chosen installation, once the installations
    // have come with the launcher's start.
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"server-installation\"] option[value=\"wren\"]');"));
    // The current installation stands first, and can be used.
    EXPECT_EQ(driver_->execute("return document.querySelector('[data-testid=\"server-installation\"]').value;").as_string(), "home");
    EXPECT_FALSE(driver_->execute("return document.querySelector('[data-testid=\"server-add\"]').disabled;").as_bool());
    driver_->execute("const s = document.querySelector('[data-testid=\"server-installation\"]'); s.value = 'wren';"
                     "s.dispatchEvent(new Event('change', {bubbles: true})); return true;");
    driver_->click(testid("server-add"));
    ASSERT_TRUE(page_shows(texts.added));
    const auto servers_dat = installation_dir("wren") / "servers.dat";
    ASSERT_TRUE(desk::wait_for([&] { return fs::exists(servers_dat); }));
    EXPECT_NE(read_file(servers_dat).find("play.wren.test:25570"), std::string::npos);
    EXPECT_NE(read_file(servers_dat).find("Wren Survival"), std::string::npos);
    EXPECT_FALSE(fs::exists(installation_dir("home") / "servers.dat"));

    // Straight onto the server: the chosen installation downloads, shown in
    // the dialog until cancelled.
    driver_->click(testid("server-play"));
    ASSERT_TRUE(desk::wait_for([&] { return !meta_.requests("/v/1.21.json").empty(); }, 60s));
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"server-launch\"]')?.dataset.state === 'Downloading';"));
    EXPECT_EQ(driver_->execute("return window.wrenfold.invoke('get_game_state', {}).then(s => Object.keys(s).join(','));").as_string(), "wren");
    EXPECT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"server-launch\"]').innerText.includes(" +
                                    quoted(texts.starting) + ") && document.querySelector('[data-testid=\"server-launch\"]').innerText.includes(" +
                                    quoted(texts.connecting) + ");"));
    shot("servers_launch_" + texts.suffix);
    driver_->click("[data-testid=\"server-launch\"] [data-testid=\"play-cancel\"]");
    ASSERT_TRUE(desk::wait_for([&] { return launch_state() == "none"; }, 30s));
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('[data-testid=\"server-launch-error\"]');").as_bool());

    // Again: the version document is gone, and the failure is told in the
    // page's language.
    driver_->click(testid("server-play"));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"server-launch-error\"] [data-testid=\"error-text\"]');", 90s));
    const auto error = inside("[data-testid=\"server-launch-error\"] [data-testid=\"error-text\"]");
    const bool cyrillic = error.find("\xD0") != std::string::npos || error.find("\xD1") != std::string::npos;
    EXPECT_EQ(cyrillic, texts.suffix == "ru") << error;
    EXPECT_EQ(launch_state(), "none");
    EXPECT_GE(meta_.requests("/v/1.21.json").size(), 2u);
    shot("servers_launch_error_" + texts.suffix);
    driver_->click(testid("server-close"));
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[role=\"dialog\"]');"));
}

TEST_P(ServersJourney, SearchesTheNewsNarrowsItToACategoryAndOpensAPost) {
    const auto& texts = GetParam();
    open_window(fakes_.services());
    go("community");
    ASSERT_TRUE(page_shows("Market night"));
    EXPECT_EQ(query_value(fakes_.cms.requests("/api/posts").at(0), "locale"), texts.locale);

    // A search that finds nothing says so; emptied, the posts come back.
    driver_->type(testid("news-search"), "zzz");
    ASSERT_TRUE(page_shows(texts.nothing));
    EXPECT_EQ(query_value(fakes_.cms.requests("/api/posts").back(), "filters[page][title][$containsi]"), "zzz");
    shot("news_nothing_" + texts.suffix);
    driver_->clear(testid("news-search"));
    driver_->execute("const i = document.querySelector('[data-testid=\"news-search\"]'); i.dispatchEvent(new Event('input', {bubbles: true})); return true;");
    ASSERT_TRUE(page_shows("Update 2.0.7"));

    // One category.
    driver_->execute("return [...document.querySelectorAll('[data-testid=\"news-category\"]')].find(b => b.textContent === 'Events').click(), true;");
    ASSERT_TRUE(driver_->wait_until("return !document.body.innerText.includes('Update 2.0.7') && document.body.innerText.includes('Market night');"));
    EXPECT_FALSE(fakes_.cms.requests("/api/post/categories/Events").empty());
    shot("news_category_" + texts.suffix);

    // The post itself: its text and its link, and no markup of its own.
    driver_->click(testid("news-open"));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"news-article\"]');"));
    const auto article = inside(testid("news-article"));
    for (const char* shown : {"Tonight", "The market opens; read the guide.", "Land claims", "Weekly events"})
        EXPECT_NE(article.find(shown), std::string::npos) << shown << " in " << article;
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('[data-testid=\"news-article\"] b, [data-testid=\"news-article\"] a');").as_bool());
    EXPECT_EQ(driver_->execute("return document.querySelector('[data-testid=\"news-article\"] button.link')?.textContent ?? '';").as_string(),
              "the guide");
    shot("news_article_" + texts.suffix);
    driver_->click(testid("news-close"));

    // The changelog names its channel in the page's language.
    driver_->click(testid("community-changelog"));
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"release-channel\"]')?.textContent === " +
                                    quoted(texts.channel) + ";"));
    shot("changelog_channel_" + texts.suffix);
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, ServersJourney, ::testing::Values(kRussian, kEnglish),
                         [](const auto& info) { return info.param.suffix; });

}  // namespace
