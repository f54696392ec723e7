// Play from an installation's card in the real window: the launch waits on a
// version document that a loopback server holds, the card shows the state in
// the page's language and, once the network has been silent a while, says so
// instead of counting nothing; Cancel on the card brings it back to Idle with
// nothing recorded. Both languages.

#include "profile/model.hpp"
#include "support/http/scripted_server.hpp"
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
};

const Texts kRussian{.suffix = "ru", .downloading = "Загрузка", .stalled = "Сеть не отвечает уже", .play = "Играть"};
const Texts kEnglish{.suffix = "en", .downloading = "Downloading", .stalled = "No answer from the network for", .play = "Play"};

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
        write_file(game_dir_ / "versions" / "version_manifest_v2.json", R"({
  "latest": {"release": "1.21", "snapshot": "1.21"},
  "versions": [
    {"id": "1.21", "type": "release", "url": ")" + meta_.url("/held/1.21.json") + R"(", "releaseTime": "2024-06-13T08:24:03+00:00"}
  ]
})");
        seed_installation("Held");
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

INSTANTIATE_TEST_SUITE_P(BothLanguages, PlayJourney, ::testing::Values(kRussian, kEnglish),
                         [](const auto& info) { return info.param.suffix; });

}  // namespace
