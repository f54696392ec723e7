// What the window tells of every game, and its keyboard: a game ended by
// Stop counts its play time; the one console marks where each game's output
// begins and names it; a console that opens late still shows the game's
// first lines; a reload keeps a running game's Stop. Dialogs keep the focus,
// the focus follows a pressed Play to the control that replaced it, and the
// arrow keys move along tab rows.

#include "support/http/scripted_server.hpp"
#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace journey;
using wrenfold::testing::http::ScriptedServer;

class WindowTruth : public WindowJourney {
  protected:
    static std::string card(const std::string& name) {
        return "[...document.querySelectorAll('[data-testid=\"inst-card\"]')].find(c => "
               "c.querySelector('.inst-card-name')?.textContent === " + quoted(name) + ")";
    }
    static std::string in_card(const std::string& name, const std::string& what) {
        return card(name) + "?.querySelector(" + quoted(what) + ")";
    }
    void click_in_card(const std::string& name, const std::string& what) {
        ASSERT_TRUE(driver_->wait_until("return !!" + in_card(name, what) + " && !" + in_card(name, what) + ".disabled;"));
        driver_->execute("return " + in_card(name, what) + ".click(), true;");
    }
    // "Idle", "Downloading", …, "Running loaded", or "gone".
    std::string card_state(const std::string& name) {
        return driver_
            ->execute("const p = " + in_card(name, "[data-testid=\"play-state\"]") +
                      "; return p ? p.dataset.state + (p.dataset.game ? ' ' + p.dataset.game : '') : 'gone';")
            .as_string();
    }
    bool card_is(const std::string& name, const std::string& state, std::chrono::seconds within = 180s) {
        return desk::wait_for([&] { return card_state(name) == state; }, within);
    }
    // The console settings the window starts with (English).
    void console_settings(const std::string& console) {
        use_english();
        auto settings = read_file(launcher_dir_ / "common.json");
        settings.insert(1, R"("console_settings":{)" + console + "},");
        write_file(launcher_dir_ / "common.json", settings);
    }
    // The view that is not `main`, once there are two.
    std::string console_view(const std::string& main) {
        if (!desk::wait_for([&] { return driver_->window_handles().size() == 2; }, 180s)) return {};
        for (const auto& h : driver_->window_handles())
            if (h != main) return h;
        return {};
    }
    // The console's rows in order: "start <text>" for a game's start, the
    // line itself for a line.
    std::string console_rows() {
        return driver_
            ->execute("return [...document.querySelectorAll('.con-start, .con-row')].map(r => "
                      "r.classList.contains('con-start') ? 'start ' + r.textContent : r.textContent).join('\\n');")
            .as_string();
    }
    // The name of the focused element's test id, or its tag.
    std::string focused() {
        return driver_
            ->execute("const a = document.activeElement; return a ? (a.dataset?.testid ?? a.tagName.toLowerCase()) : 'none';")
            .as_string();
    }
    bool focus_inside(const std::string& selector) {
        return driver_->execute("return !!document.activeElement?.closest(" + quoted(selector) + ");").as_bool();
    }
    void focus(const std::string& selector) {
        driver_->execute("return document.querySelector(" + quoted(selector) + ").focus(), true;");
    }

    fs::path file(const std::string& name) const { return dir_.path() / name; }
    ScriptedServer server_;
};

// Stop ends a game that ran 'til then: its time and last play are counted,
// saved and shown on its card.
TEST_F(WindowTruth, AGameEndedByStopCountsItsPlayTime) {
    serve_scripted_game(server_, R"("out:Setting user: Player","wait-file:)" + file("quit").string() + R"(","exit:0")", {"Long"});
    use_english();
    open_window();
    go("installations");
    EXPECT_TRUE(driver_->wait_until("return " + in_card("Long", "[data-testid=\"inst-played\"]") + "?.textContent === 'Not played yet';"));
    click_in_card("Long", "[data-testid=\"play\"]");
    ASSERT_TRUE(card_is("Long", "Running loaded"));
    click_in_card("Long", "[data-testid=\"stop\"]");
    ASSERT_TRUE(card_is("Long", "Idle", 60s));
    ASSERT_TRUE(driver_->wait_until("return (" + in_card("Long", "[data-testid=\"inst-played\"]") +
                                    "?.textContent ?? 'Not played yet') !== 'Not played yet';"));
    const auto saved = saved_installation("Long");
    ASSERT_TRUE(saved);
    EXPECT_NE(saved->find("played_time")->number_text(), "0");
    EXPECT_NE(saved->find("last_launch_time")->number_text(), "0");
}

// One console window for two games one after the other: it keeps the first
// game's title, and marks where the second game's output begins, naming it.
TEST_F(WindowTruth, TheOneConsoleMarksWhereEachGamesOutputBegins) {
    // Each game writes once the test says so, the second at once: the
    // console is open before either writes.
    serve_scripted_game(server_,
                        R"("wait-file:)" + file("go").string() + R"(","out:[12:00:00] [Render thread/INFO]: Setting user: Player","wait-file:)" +
                            file("crash").string() + R"(","err:Exception in thread \"main\" java.lang.IllegalStateException: boom","exit:1")",
                        {"Long", "Shaky"});
    console_settings(R"("show_console_after_game_launching":true,"close_console_after_game_exiting":false)");
    open_window();
    const auto main = driver_->window_handle();
    go("installations");
    click_in_card("Long", "[data-testid=\"play\"]");
    const auto console = console_view(main);
    ASSERT_FALSE(console.empty());
    driver_->switch_to_window(console);
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('.console');"));
    write_file(file("go"), "");
    ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('.con-row').length === 1;", 180s));
    driver_->switch_to_window(main);
    ASSERT_TRUE(card_is("Long", "Running loaded"));
    click_in_card("Long", "[data-testid=\"stop\"]");
    ASSERT_TRUE(card_is("Long", "Idle", 60s));

    // The second game writes, then crashes, in the same window.
    write_file(file("crash"), "");
    click_in_card("Shaky", "[data-testid=\"play\"]");
    ASSERT_TRUE(driver_->wait_until("return !!" + in_card("Shaky", "[data-testid=\"game-error\"]") + ";", 180s));
    EXPECT_EQ(driver_->window_handles().size(), 2u);
    driver_->switch_to_window(console);
    ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('.con-row').length === 3;"));
    const auto rows = console_rows();
    // Each game's lines come after a start that names it; none without one.
    const auto long_start = rows.find("start Long · launched at ");
    const auto shaky_start = rows.find("start Shaky · launched at ");
    ASSERT_NE(long_start, std::string::npos) << rows;
    ASSERT_NE(shaky_start, std::string::npos) << rows;
    EXPECT_EQ(long_start, 0u) << rows;
    EXPECT_LT(rows.find("Setting user: Player"), shaky_start) << rows;
    EXPECT_GT(rows.find("java.lang.IllegalStateException: boom"), shaky_start) << rows;
    EXPECT_GT(rows.rfind("Setting user: Player"), shaky_start) << rows;
    shot("console_two_games_en");
}

// A console that opens when the game has already written (here, after its
// crash) shows what it wrote from its first line, under its name.
TEST_F(WindowTruth, AConsoleOpenedLateShowsTheGamesFirstLines) {
    serve_scripted_game(server_,
                        R"("out:[12:00:00] [main/INFO]: Loading Minecraft 1.20.1 with Fabric Loader 0.15.0",)"
                        R"("out:[12:00:01] [Render thread/INFO]: Setting user: Player","wait-file:)" +
                            file("crash").string() + R"(","err:java.lang.IllegalStateException: boom","exit:1")",
                        {"Late"});
    console_settings(R"("show_console_after_game_launching":false,"show_console_after_game_crashing":true)");
    open_window();
    const auto main = driver_->window_handle();
    // The page hears the game's second line before any console exists.
    driver_->execute("window.__heard = []; window.wrenfold.listen('game:log', p => window.__heard.push(p.line ?? p)); return true;");
    go("installations");
    click_in_card("Late", "[data-testid=\"play\"]");
    ASSERT_TRUE(driver_->wait_until("return window.__heard.some(l => l.includes('Setting user: Player'));", 180s));
    EXPECT_EQ(driver_->window_handles().size(), 1u);
    write_file(file("crash"), "");
    const auto console = console_view(main);
    ASSERT_FALSE(console.empty());
    driver_->switch_to_window(console);
    ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('.con-row').length === 3;"));
    EXPECT_EQ(console_rows().substr(0, console_rows().find('\n')).rfind("start Late · launched at ", 0), 0u) << console_rows();
    EXPECT_NE(console_rows().find("\n[12:00:00] [main/INFO]: Loading Minecraft 1.20.1 with Fabric Loader 0.15.0\n"
                                  "[12:00:01] [Render thread/INFO]: Setting user: Player\n"),
              std::string::npos)
        << console_rows();
}

// The window loaded again while a game plays on: its card still offers Stop,
// and Stop ends it.
TEST_F(WindowTruth, AReloadKeepsTheRunningGamesStop) {
    serve_scripted_game(server_, R"("out:Setting user: Player","wait-file:)" + file("quit").string() + R"(","exit:0")", {"Alive"});
    use_english();
    open_window();
    go("installations");
    click_in_card("Alive", "[data-testid=\"play\"]");
    ASSERT_TRUE(card_is("Alive", "Running loaded"));
    driver_->refresh();
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"play-state\"]');"));
    go("installations");
    ASSERT_TRUE(card_is("Alive", "Running loaded", 30s)) << card_state("Alive");
    EXPECT_FALSE(driver_->execute("return !!" + in_card("Alive", "[data-testid=\"play\"]") + ";").as_bool());
    click_in_card("Alive", "[data-testid=\"stop\"]");
    EXPECT_TRUE(card_is("Alive", "Idle", 60s));
}

// Tab and Shift+Tab go round an open dialog; the sidebar behind it is out
// of reach.
TEST_F(WindowTruth, TabStaysInsideAnOpenDialog) {
    seed_installation("Keys");
    use_english();
    open_window();
    go("installations");
    // A dialog: a new installation.
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"inst-new\"]');"));
    driver_->click(testid("inst-new"));
    ASSERT_TRUE(driver_->wait_until("return !!document.activeElement?.closest('[role=\"dialog\"]');")) << focused();
    const int stops = static_cast<int>(std::stoi(driver_->execute(
        "return String([...document.querySelectorAll('[role=\"dialog\"] button:not(:disabled), [role=\"dialog\"] input, [role=\"dialog\"] select')]"
        ".filter(e => e.getClientRects().length).length);").as_string()));
    ASSERT_GT(stops, 1);
    for (int i = 0; i < stops + 2; ++i) {
        driver_->press(kTab);
        ASSERT_TRUE(focus_inside("[role=\"dialog\"]")) << "after " << i + 1 << " Tab: " << focused();
    }
    for (int i = 0; i < stops + 2; ++i) {
        driver_->press(kTab, true);
        ASSERT_TRUE(focus_inside("[role=\"dialog\"]")) << "after " << i + 1 << " Shift+Tab: " << focused();
    }
    // The page behind takes no focus.
    EXPECT_TRUE(driver_->execute("return !!document.querySelector('[data-testid=\"nav-main\"]').closest('[inert]');").as_bool());
    driver_->press("\uE00C");  // Escape
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[role=\"dialog\"]');"));
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('[inert]');").as_bool());
}

// Enter on Play: the focus goes to the control that replaced it, Stop once
// the game runs, and back to Play after Enter on Stop.
TEST_F(WindowTruth, TheFocusFollowsPlayToTheControlThatReplacedIt) {
    serve_scripted_game(server_, R"("out:Setting user: Player","wait-file:)" + file("quit").string() + R"(","exit:0")", {"Keys"});
    use_english();
    open_window();
    go("installations");
    // The card is there only once the launcher has started.
    const std::string play = in_card("Keys", "[data-testid=\"play\"]");
    ASSERT_TRUE(driver_->wait_until("const b = " + play + "; return !!b && !b.disabled;"));
    driver_->execute("return " + play + ".focus(), true;");
    driver_->press(kEnter);
    ASSERT_TRUE(card_is("Keys", "Running loaded"));
    // Once the pressed control is no longer busy.
    EXPECT_TRUE(driver_->wait_until("return document.activeElement?.dataset?.testid === 'stop';")) << focused();
    driver_->press(kEnter);
    ASSERT_TRUE(card_is("Keys", "Idle", 60s));
    EXPECT_TRUE(driver_->wait_until("return document.activeElement?.dataset?.testid === 'play';")) << focused();
}

// The arrow keys move along an installation's tabs and choose them.
TEST_F(WindowTruth, ArrowKeysMoveAlongTabs) {
    seed_installation("Tabs");
    use_english();
    open_window();
    open_installation("Tabs");
    const std::string selected = "return document.querySelector('[role=\"tab\"][aria-selected=\"true\"]')?.dataset.testid;";
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[role=\"tab\"][aria-selected=\"true\"]');"));
    const auto first = driver_->execute(selected).as_string();
    focus("[role=\"tab\"][aria-selected=\"true\"]");
    driver_->press(kRight);
    ASSERT_TRUE(driver_->wait_until("return document.activeElement?.getAttribute('role') === 'tab' && "
                                    "document.activeElement.getAttribute('aria-selected') === 'true' && "
                                    "document.activeElement.dataset.testid !== " + quoted(first) + ";"));
    const auto second = driver_->execute(selected).as_string();
    // Only the chosen tab is a Tab stop.
    EXPECT_EQ(driver_->execute("return document.querySelectorAll('[role=\"tab\"][tabindex=\"0\"]').length;").number_text(), "1");
    driver_->press(kLeft);
    ASSERT_TRUE(driver_->wait_until("return document.activeElement?.dataset.testid === " + quoted(first) + ";"));
    EXPECT_EQ(driver_->execute(selected).as_string(), first);
    EXPECT_NE(second, first);
}

}  // namespace
