// The game console as a player meets it: with "show the console after the
// game launches" on, Play brings up a second top-level window, the console,
// whose page follows the game's output line by line in the window's language,
// and which goes once the game has ended when the settings say so. A crash
// opens it again: still one window, its lines kept. And a failed connection
// check stands in its settings card without covering another card's
// controls. Pictures in all six languages.

#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace journey;

struct Language {
    std::string tag;     // the value of `language`
    std::string suffix;  // of the pictures
    std::string copy;    // the console's copy button
    std::string no_match;  // what a search that finds no line says
    std::string title;     // the console window's title for the installation "Zeta"
};

const Language kLanguages[] = {
    {"ru-RU", "ru", "Копировать", "По запросу строк нет", "Консоль Zeta"},
    {"en-US", "en", "Copy", "No line matches the search", "Console Zeta"},
    {"es-ES", "es", "Copiar", "Ninguna línea coincide con la búsqueda", "Consola Zeta"},
    {"de-DE", "de", "Kopieren", "Keine Zeile passt zur Suche", "Konsole Zeta"},
    {"fr-FR", "fr", "Copier", "Aucune ligne ne correspond à la recherche", "Console Zeta"},
    {"uk-UA", "uk", "Копіювати", "За запитом рядків немає", "Консоль Zeta"},
};
void PrintTo(const Language& l, std::ostream* os) { *os << l.suffix; }

// The window title of the console of the installation "Zeta" in English.
const std::string kConsoleTitle = "Console Zeta";

class ConsoleWindowJourney : public WindowJourney {
  protected:
    // The window starts in `tag` with these console settings.
    void start_settings(const std::string& tag, const std::string& console) {
        use_language(tag);
        auto settings = read_file(launcher_dir_ / "common.json");
        settings.insert(1, R"("console_settings":{)" + console + "},");
        write_file(launcher_dir_ / "common.json", settings);
    }

    // The top-level windows the X server shows with that title.
    std::vector<desk::ShownWindow> shown(const std::string& title) {
        auto all = desk::shown_windows(desktop_->display());
        std::erase_if(all, [&](const auto& w) { return w.title != title; });
        return all;
    }
    std::size_t shown_count() { return desk::shown_windows(desktop_->display()).size(); }

    // Waits until the driver sees `count` views.
    bool handles_are(std::size_t count) {
        return desk::wait_for([&] { return driver_->window_handles().size() == count; }, 180s);
    }

    // The view that is not `main`, once there are two.
    std::string other_than(const std::string& main) {
        EXPECT_TRUE(handles_are(2));
        for (const auto& h : driver_->window_handles())
            if (h != main) return h;
        return {};
    }

    bool console_shows(const std::string& text) {
        return driver_->wait_until("return [...document.querySelectorAll('.con-row')].some(r => r.textContent === " +
                                   quoted(text) + ");");
    }

    void play() {
        ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"play\"]')?.disabled;"));
        driver_->click(testid("play"));
    }

    fs::path go_file() const { return dir_.path() / "go"; }
    fs::path more_file() const { return dir_.path() / "more"; }
    fs::path end_file() const { return dir_.path() / "end"; }
};

class ConsoleWindowLanguages : public ConsoleWindowJourney, public ::testing::WithParamInterface<Language> {};

INSTANTIATE_TEST_SUITE_P(Languages, ConsoleWindowLanguages, ::testing::ValuesIn(kLanguages),
                         [](const auto& info) { return info.param.suffix; });

TEST_P(ConsoleWindowLanguages, PlayOpensTheConsoleThatFollowsTheGameAndClosesAfterIt) {
    const auto& lang = GetParam();
    wrenfold::testing::http::ScriptedServer server;
    // The game writes once the console listens, then once more while the
    // test watches, and ends when the test says so.
    serve_scripted_game(server,
                        R"("wait-file:)" + go_file().string() + R"(",)"
                        R"("out:[12:00:01] [Render thread/INFO]: Setting user: Player",)"
                        R"("out:[12:00:01] [Render thread/WARN]: Missing sound for event",)"
                        R"("err:[12:00:02] [Render thread/ERROR]: Failed to load a texture",)"
                        R"("wait-file:)" + more_file().string() + R"(",)"
                        R"("out:[12:00:03] [Server thread/INFO]: Done (1.2s)! For help, type help",)"
                        R"("wait-file:)" + end_file().string() + R"(","exit:0")",
                        {"Zeta"});
    start_settings(lang.tag, R"("show_console_after_game_launching":true,"close_console_after_game_exiting":true)");
    open_window();
    const auto main = driver_->window_handle();
    ASSERT_EQ(driver_->window_handles().size(), 1u);
    EXPECT_EQ(shown_count(), 1u);

    // Play: a second top-level window appears, at the console's size.
    play();
    const auto console = other_than(main);
    ASSERT_FALSE(console.empty());
    ASSERT_TRUE(desk::wait_for([&] { return shown(lang.title).size() == 1; }, 60s)) << shown_count();
    EXPECT_EQ(shown_count(), 2u);
    const auto window = shown(lang.title).front();
    EXPECT_EQ(window.width, 1080);
    EXPECT_EQ(window.height, 608);

    // Its page, in the window's language, follows the game: what it wrote
    // before, then a line that comes while the page is open.
    driver_->switch_to_window(console);
    ASSERT_TRUE(driver_->wait_until("return location.pathname.endsWith('/console.html') && !!document.querySelector('.console');"));
    EXPECT_EQ(driver_->execute("return new URLSearchParams(location.search).get('name');").as_string(), "Zeta");
    ASSERT_TRUE(driver_->wait_until("return document.documentElement.lang === " + quoted(lang.tag.substr(0, 2)) + ";"));
    // Nothing to copy yet.
    EXPECT_TRUE(driver_->execute("return document.querySelector('.con-bar button').disabled;").as_bool());
    shot("console_window_empty_" + lang.suffix);
    write_file(go_file(), "");
    ASSERT_TRUE(console_shows("[12:00:01] [Render thread/INFO]: Setting user: Player"));
    ASSERT_TRUE(console_shows("[12:00:02] [Render thread/ERROR]: Failed to load a texture"));
    // Standard output and standard error are read apart: the warning may
    // come after the error.
    ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('.con-row').length === 3;"));
    write_file(more_file(), "");
    ASSERT_TRUE(console_shows("[12:00:03] [Server thread/INFO]: Done (1.2s)! For help, type help"));
    EXPECT_EQ(driver_->execute("return document.querySelectorAll('.con-row').length;").number_text(), "4");
    EXPECT_EQ(driver_->execute("return document.querySelector('.lvl-error')?.textContent ?? '';").as_string(),
              "[12:00:02] [Render thread/ERROR]: Failed to load a texture");
    // Every control of the bar reads whole in this language.
    EXPECT_TRUE(page_shows(lang.copy));
    EXPECT_EQ(driver_->execute(
                      "const bar = document.querySelector('.con-bar');"
                      "return [bar, ...bar.querySelectorAll('button, label, span')]"
                      "  .filter(e => e.scrollWidth > e.clientWidth + 1 || e.getBoundingClientRect().right > bar.getBoundingClientRect().right)"
                      "  .map(e => e.outerHTML.slice(0, 80)).join('\\n');")
                  .as_string(),
              "");
    shot("console_window_" + lang.suffix);
    // The search keeps the lines that have its text, and says so when none has.
    driver_->type(".con-bar input[type=\"search\"]", "texture");
    ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('.con-row').length === 1;"));
    driver_->type(".con-bar input[type=\"search\"]", "xyz");
    ASSERT_TRUE(page_shows(lang.no_match));
    EXPECT_TRUE(driver_->execute("return document.querySelector('.con-bar button').disabled;").as_bool());
    shot("console_window_no_match_" + lang.suffix);
    // Backspace (WebDriver's key U+E003) over the ten letters typed.
    std::string backspaces;
    for (int i = 0; i < 10; ++i) backspaces += "\uE003";
    driver_->type(".con-bar input[type=\"search\"]", backspaces);
    ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('.con-row').length === 4;"));

    // The game ends: the console window goes, the main one stays.
    driver_->switch_to_window(main);
    write_file(end_file(), "");
    ASSERT_TRUE(handles_are(1));
    ASSERT_TRUE(desk::wait_for([&] { return shown(lang.title).empty(); }, 60s));
    EXPECT_EQ(shown_count(), 1u);
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"play\"]')?.disabled;"));

    // A connection check that fails stands in the network card, beside its
    // button, over no other control (the updates card's below it).
    go("settings");
    driver_->execute("return document.querySelector('[data-testid=\"set-check-connection\"]').scrollIntoView({block: 'center'}), true;");
    driver_->click(testid("set-check-connection"));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"failure\"] [data-testid=\"error-text\"]');", 60s));
    EXPECT_EQ(controls_under(testid("failure")), "");
    EXPECT_EQ(driver_->execute("return document.querySelector('[data-testid=\"failure\"]').closest('section')?.getAttribute('aria-labelledby') ?? '';")
                  .as_string(),
              "set-network");
    EXPECT_TRUE(driver_->execute(
                           "const b = document.querySelector('[data-testid=\"set-check-connection\"]').getBoundingClientRect();"
                           "const f = document.querySelector('[data-testid=\"failure\"]').getBoundingClientRect();"
                           "return f.top >= b.bottom && f.top - b.bottom < 60 && f.bottom <= innerHeight;")
                    .as_bool());
    shot("console_settings_check_failed_" + lang.suffix);
    driver_->click("[data-testid=\"failure\"] .toast-x");
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"failure\"]');"));
    // Nothing of it stays behind in the card.
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('.failure-slot');").as_bool());
}

// A crash while the console is open opens it again: it stays one window,
// comes to the front and keeps the page with the lines it had.
TEST_F(ConsoleWindowJourney, ACrashKeepsTheOneConsoleWithItsLines) {
    wrenfold::testing::http::ScriptedServer server;
    serve_scripted_game(server,
                        R"("wait-file:)" + go_file().string() + R"(",)"
                        R"("out:[12:00:01] [Render thread/INFO]: Setting user: Player",)"
                        R"("wait-file:)" + more_file().string() + R"(",)"
                        R"("err:Exception in thread \"Render thread\" java.lang.IllegalStateException: boom","exit:1")",
                        {"Zeta"});
    start_settings("en-US", R"("show_console_after_game_launching":true,"close_console_after_game_exiting":true,)"
                            R"("show_console_after_game_crashing":true)");
    open_window();
    const auto main = driver_->window_handle();
    play();
    const auto console = other_than(main);
    ASSERT_FALSE(console.empty());
    driver_->switch_to_window(console);
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('.console');"));
    write_file(go_file(), "");
    ASSERT_TRUE(console_shows("[12:00:01] [Render thread/INFO]: Setting user: Player"));
    // A mark in the page: a page loaded again would not have it.
    driver_->execute("return window.__before_the_crash = true;");

    // The player has gone back to the main window.
    driver_->switch_to_window(main);
    ASSERT_TRUE(desk::raise_window(desktop_->display(), "Wrenfold"));
    ASSERT_NE(desk::shown_windows(desktop_->display()).back().title, kConsoleTitle);
    write_file(more_file(), "");
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"game-error\"]');", 60s));
    EXPECT_EQ(driver_->window_handles().size(), 2u);
    EXPECT_EQ(shown(kConsoleTitle).size(), 1u);
    EXPECT_EQ(shown_count(), 2u);
    ASSERT_TRUE(desk::wait_for([&] { return desk::shown_windows(desktop_->display()).back().title == kConsoleTitle; }, 30s));
    driver_->switch_to_window(console);
    ASSERT_TRUE(console_shows("Exception in thread \"Render thread\" java.lang.IllegalStateException: boom"));
    EXPECT_TRUE(driver_->execute("return window.__before_the_crash === true;").as_bool());
    EXPECT_EQ(driver_->execute("return document.querySelectorAll('.con-row').length;").number_text(), "2");
    shot("console_window_crash_en");
}

// A second game in the console the first one left open: the window takes
// the running game's name, in the window's language.
TEST_F(ConsoleWindowJourney, TheReusedConsoleTakesTheNextGamesName) {
    const struct {
        std::string tag, first, second;
    } cases[] = {{"en-US", "Console Zeta", "Console Eta"}, {"de-DE", "Konsole Zeta", "Konsole Eta"}};
    wrenfold::testing::http::ScriptedServer server;
    serve_scripted_game(server, R"("out:[12:00:01] [Render thread/INFO]: Setting user: Player","exit:0")", {"Zeta", "Eta"});
    const auto settings = read_file(launcher_dir_ / "common.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        write_file(launcher_dir_ / "common.json", settings);
        start_settings(c.tag, R"("show_console_after_game_launching":true,"close_console_after_game_exiting":false)");
        open_window();
        const auto main = driver_->window_handle();
        const auto play_in = [&](const std::string& name) {
            const std::string button = "[...document.querySelectorAll('[data-testid=\"inst-card\"]')].find(c => "
                                       "c.querySelector('.inst-card-name')?.textContent === " + quoted(name) +
                                       ")?.querySelector('[data-testid=\"play\"]')";
            ASSERT_TRUE(driver_->wait_until("return !!" + button + " && !" + button + ".disabled;"));
            driver_->execute("return " + button + ".click(), true;");
        };
        go("installations");
        play_in("Zeta");
        ASSERT_TRUE(desk::wait_for([&] { return shown(c.first).size() == 1; }, 120s)) << shown_count();
        // The game has ended; its console stays, and the next game takes it.
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"inst-card\"] [data-testid=\"play\"]') && "
                                        "[...document.querySelectorAll('[data-testid=\"inst-card\"] [data-testid=\"play\"]')].every(b => !b.disabled);", 120s));
        play_in("Eta");
        ASSERT_TRUE(desk::wait_for([&] { return shown(c.second).size() == 1; }, 120s)) << shown_count();
        EXPECT_TRUE(shown(c.first).empty());
        EXPECT_EQ(shown_count(), 2u);
        EXPECT_EQ(driver_->window_handles().size(), 2u);
        driver_->switch_to_window(other_than(main));
        ASSERT_TRUE(console_shows("[12:00:01] [Render thread/INFO]: Setting user: Player"));
        shot("console_window_reused_" + c.tag.substr(0, 2));
        EXPECT_EQ(axe_violations(), "") << "the console of the second game";
        driver_->switch_to_window(main);
        driver_.reset();
        ASSERT_TRUE(window_ended());
    }
}

}  // namespace
