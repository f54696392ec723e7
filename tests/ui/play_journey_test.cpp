// Play from an installation's card in the real window: the launch waits on a
// version document that a loopback server holds, the card shows the state in
// the page's language and, once the network has been silent a while, says so
// instead of counting nothing; Cancel on the card brings it back to Idle with
// nothing recorded. The pages around Play follow the installation: the main
// bar's play time and cut name, the installation page's folders and its
// mod-loader warning, and the catalogue's filters, marks and warning. Both
// languages.

#include "installation/model.hpp"
#include "profile/model.hpp"
#include "support/http/scripted_server.hpp"
#include "support/modrinth/fake.hpp"
#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using namespace journey;
using wrenfold::testing::http::Reply;
using wrenfold::testing::http::ScriptedServer;

struct Texts {
    std::string suffix;
    std::string downloading;  // the state on the card
    std::string stalled;      // the start of the stall note
    std::string play;
    std::string played;        // the long installation's play time and last launch
    std::string no_loader;     // the start of the mods tab's warning
    std::string misfits;       // the hit's marks for a vanilla 1.21
    std::string confirm;       // the start of the warning before a mod goes into it
};

const Texts kRussian{.suffix = "ru",
                     .downloading = "Загрузка",
                     .stalled = "Сеть не отвечает уже",
                     .play = "Играть",
                     .played = "В игре 2 ч 5 мин · вчера",
                     .no_loader = "В этой установке нет загрузчика модов",
                     .misfits = "Не для 1.21|Нужен загрузчик модов",
                     .confirm = "В установке «Held» нет загрузчика модов"};
const Texts kEnglish{.suffix = "en",
                     .downloading = "Downloading",
                     .stalled = "No answer from the network for",
                     .play = "Play",
                     .played = "Played 2 h 5 min · yesterday",
                     .no_loader = "This installation has no mod loader",
                     .misfits = "Not built for 1.21|Needs a mod loader",
                     .confirm = "\"Held\" has no mod loader"};

const std::string kLongName = "A world whose name is far longer than the main bar has room for";

void PrintTo(const Texts& texts, std::ostream* os) { *os << texts.suffix; }

class PlayJourney : public WindowJourney, public ::testing::WithParamInterface<Texts> {
  protected:
    void SetUp() override {
        WindowJourney::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!has_command("start_minecraft") || !has_command("stop_minecraft"))
            GTEST_SKIP() << "this build's command table has no launch commands";
        if (GetParam().suffix == "en") use_english();
        // The client waits longer than the hold lasts in the journey, so only
        // the Cancel ends the launch.
        auto settings = read_file(launcher_dir_ / "common.json");
        settings.replace(settings.find(R"("check_updates":false)"), 0, R"("request_timeout":300,)");
        write_file(launcher_dir_ / "common.json", settings);
        meta_.route("/held/1.21.json", Reply::json("{}").after(std::chrono::minutes(10)));
        write_version_list(meta_.url("/held/1.21.json"));
        // The long one is current; "Held" was never played.
        namespace model = wrenfold::installation::model;
        model::InstallationConfiguration registry;
        auto played = model::Installation::make("Long", "1.21");
        played.name = kLongName;
        played.played_time = 125 * 60000;
        const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        played.last_launch_time = static_cast<std::uint64_t>(now_ms) - 86400000u - 3600000u;
        registry.installations = {played, model::Installation::make("Held", "1.21")};
        registry.current_installation = "Long";
        write_file(launcher_dir_ / "installations.json", wrenfold::json::to_text(registry));
        write_file(launcher_dir_ / "profiles.json", wrenfold::json::to_text(wrenfold::profile::ProfilesConfiguration()));
    }

    // A script expression for the card of "Held".
    static std::string card() {
        return "[...document.querySelectorAll('[data-testid=\"inst-card\"]')].find(c => "
               "c.querySelector('.inst-card-name')?.textContent === 'Held')";
    }
    std::string card_state() {
        return driver_->execute("return " + card() + "?.querySelector('[data-testid=\"play-state\"]')?.dataset.state ?? 'gone';")
            .as_string();
    }

    ScriptedServer meta_;
};

TEST_P(PlayJourney, CancelsALaunchHeldInItsDownloadFromTheCard) {
    const auto& texts = GetParam();
    open_window();
    go("installations");
    ASSERT_TRUE(driver_->wait_until("return !!" + card() + "?.querySelector('[data-testid=\"play\"]:not(:disabled)');", 30s));
    EXPECT_TRUE(driver_->execute("return " + card() + ".querySelector('[data-testid=\"play\"]').textContent.includes(" +
                                 quoted(texts.play) + ");")
                    .as_bool());
    shot("installations_play_" + texts.suffix);
    driver_->execute("return " + card() + ".querySelector('[data-testid=\"play\"]').click(), true;");

    // The launch asks for the version document, which does not come.
    ASSERT_TRUE(desk::wait_for([&] { return !meta_.requests("/held/1.21.json").empty(); }, 60s));
    ASSERT_TRUE(driver_->wait_until("return " + card() + "?.querySelector('[data-testid=\"inst-state\"]')?.textContent === " +
                                    quoted(texts.downloading) + ";"));
    EXPECT_EQ(card_state(), "Downloading");
    // Silence is told as silence, not as "0 of 0".
    ASSERT_TRUE(driver_->wait_until("return " + card() + ".querySelector('[data-testid=\"play-note\"]')?.textContent.startsWith(" +
                                        quoted(texts.stalled) + ");",
                                    30s));
    EXPECT_FALSE(driver_->execute("return " + card() + ".innerText.includes('0 of 0') || " + card() + ".innerText.includes('0 из 0');")
                     .as_bool());
    shot("installations_held_" + texts.suffix);

    driver_->execute("return " + card() + ".querySelector('[data-testid=\"play-cancel\"]').click(), true;");
    ASSERT_TRUE(desk::wait_for([&] { return card_state() == "Idle"; }, 30s));
    EXPECT_FALSE(driver_->execute("return !!" + card() + ".querySelector('[data-testid=\"inst-state\"]');").as_bool());
    // The launcher agrees: nothing is under way, and a stop is no failure.
    EXPECT_EQ(driver_->execute("return window.wrenfold.invoke('get_game_state', {}).then(s => JSON.stringify(s));").as_string(), "{}");
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('.game-error');").as_bool());
    shot("installations_cancelled_" + texts.suffix);

    // Nothing half-recorded: no play time, no launch time, no version document.
    const auto saved = saved_installation("Held");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->find("played_time")->number_text(), "0");
    EXPECT_EQ(saved->find("last_launch_time")->number_text(), "0");
    EXPECT_FALSE(fs::exists(game_dir_ / "versions" / "1.21" / "1.21.json"));
}

TEST_P(PlayJourney, FollowsTheInstallationOnTheMainPageItsOwnPageAndTheCatalogue) {
    if (!has_command("search_modifications")) GTEST_SKIP() << "this build's command table has no catalogue commands";
    const auto& texts = GetParam();
    namespace mr = wrenfold::testing::modrinth;
    mr::ModrinthFake api;
    mr::HitFixture hit;
    hit.project_id = "fabric-only";
    hit.title = "Fabric Only";
    hit.categories = {"fabric"};
    hit.versions = {"1.20.1"};
    api.search(mr::projects_json({hit}, 0, 20, 1));
    open_window({{"modrinth_api", api.server().origin()}});

    // The main bar: the selected installation's time, its long name cut
    // inside the bar after two lines, never over Play.
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"main-played\"]')?.textContent === " +
                                    quoted(texts.played) + ";"));
    EXPECT_TRUE(driver_->execute("const n = document.querySelector('.main-switch-name'); const p = document.querySelector('.play-box');"
                                 "return (n.scrollWidth > n.clientWidth || n.scrollHeight > n.clientHeight + 1) &&"
                                 "  n.getBoundingClientRect().right <= p.getBoundingClientRect().left;")
                    .as_bool());
    shot("main_played_" + texts.suffix);

    // Its own page: Play, the logs and screenshots folders, and why mods
    // would not load.
    open_installation("Held");
    driver_->element(testid("content-mods"));
    EXPECT_TRUE(driver_->execute("return !!document.querySelector('.detail-actions [data-testid=\"play\"]') && "
                                 "!!document.querySelector('[data-testid=\"detail-logs\"]') && "
                                 "!!document.querySelector('[data-testid=\"detail-screenshots\"]');")
                    .as_bool());
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"content-no-loader\"]')?.textContent.startsWith(" +
                                    quoted(texts.no_loader) + ");"));
    shot("installation_no_loader_" + texts.suffix);

    // The catalogue into "Held": the filters start from it, the Fabric-only
    // hit is marked, and installing it asks first.
    go("search");
    driver_->execute("const s = document.querySelector('[data-testid=\"search-target\"]'); s.value = 'Held';"
                     "s.dispatchEvent(new Event('change', {bubbles: true})); return true;");
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"search-version\"]').value === '1.21' && "
                                    "document.querySelector('[data-testid=\"search-loader\"]').value === '';"));
    ASSERT_TRUE(driver_->wait_until("return [...document.querySelectorAll('[data-testid=\"search-hit\"] [data-testid=\"hit-misfit\"]')]"
                                    ".map(m => m.textContent).join('|') === " + quoted(texts.misfits) + ";"));
    shot("search_marks_" + texts.suffix);
    driver_->click(testid("search-install"));
    ASSERT_TRUE(page_shows(texts.confirm));
    shot("search_no_loader_confirm_" + texts.suffix);
    driver_->click(".dialog-foot .btn-secondary");
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[role=\"dialog\"]');"));
    // Refused, nothing was asked of the catalogue for its files.
    EXPECT_TRUE(api.server().requests("/v2/project/fabric-only/version").empty());
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, PlayJourney, ::testing::Values(kRussian, kEnglish),
                         [](const auto& info) { return info.param.suffix; });

}  // namespace
