/*
 * Checks how the console window is opened, brought to the front, titled and closed, using a fake
 * main window that records each call. The fixture installs the fake as the process-wide main
 * window and puts the former one back when it goes, so a test can also look at the case without
 * any window. Window jobs run at once inside the call, so the results can be checked as soon as
 * the function under test returns.
 */
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "game/console.hpp"
#include "platform/error.hpp"
#include "support/log_capture.hpp"
#include "util/window/window.hpp"

namespace wrenfold::game {
namespace {

// A main window with windows of its own; jobs run at once, as the window
// thread would run them in order.
class WindowsFake final : public util::window::Window, public util::window::WindowHost {
  public:
    void emit(std::string_view, std::string) override {}
    bool with_windows(std::function<void(util::window::WindowHost&)> f) override {
        // Runs the job before returning, so an exception it lets out would reach the caller
        // directly.
        f(*this);
        return true;
    }
    bool has_window(std::string_view label) override { return windows.contains(std::string(label)); }
    void show(std::string_view label) override { calls.push_back("show " + std::string(label)); }
    void unminimize(std::string_view label) override {
        calls.push_back("unminimize " + std::string(label));
        throw Error("refused");  // ignored: the focus still follows
    }
    void focus(std::string_view label) override { calls.push_back("focus " + std::string(label)); }
    void set_title(std::string_view label, const std::string& title) override {
        calls.push_back("title " + std::string(label));
        // Throws for a label that was never created, so giving a title to a missing window fails
        // the test.
        windows.at(std::string(label)).title = title;
    }
    void close(std::string_view label) override {
        calls.push_back("close " + std::string(label));
        windows.erase(std::string(label));
    }
    void create(const util::window::WindowSpec& spec) override {
        // Thrown before anything is stored, so a failed creation leaves no window behind.
        if (fail_create) throw Error("no display");
        windows.emplace(spec.label, spec);
    }

    std::map<std::string, util::window::WindowSpec> windows;
    std::vector<std::string> calls;
    bool fail_create = false;
};

struct Installed {
    // The fake is built in the initializer list, so it exists when it is installed here; the
    // window it replaces is kept for the destructor.
    Installed() : fake(std::make_shared<WindowsFake>()) { previous = util::window::set_main_window(fake); }
    ~Installed() { util::window::set_main_window(previous); }
    std::shared_ptr<WindowsFake> fake;
    std::shared_ptr<util::window::Window> previous;
};

TEST(ConsoleWindow, OpensOnceAndThenComesToTheFrontUnderTheNextGamesName) {
    testing::LogCapture logs;
    Installed w;
    open_console_window("id 1", "Мой мир", "ru-RU");
    ASSERT_EQ(w.fake->windows.size(), 1u);
    const auto& spec = w.fake->windows.at("console");
    // Name and id are percent-encoded as UTF-8, with a space as %20: "id 1" becomes id%201.
    EXPECT_EQ(spec.page, "console.html?name=%D0%9C%D0%BE%D0%B9%20%D0%BC%D0%B8%D1%80&id=id%201");
    EXPECT_EQ(spec.title, "Консоль Мой мир");
    EXPECT_EQ(spec.width, 1080);
    EXPECT_EQ(spec.height, 608);
    EXPECT_EQ(logs.matching("Console window opened").size(), 1u);

    // The window's label is fixed and does not depend on the id, so a different game reuses the
    // open window.
    open_console_window("other", "Other", "en-US");
    EXPECT_EQ(w.fake->calls, (std::vector<std::string>{"title console", "show console", "unminimize console", "focus console"}));
    // The window shows the game it follows now, in the language of this start.
    EXPECT_EQ(w.fake->windows.at("console").title, "Console Other");
    EXPECT_EQ(logs.matching("Console window opened").size(), 1u);

    close_console_window();
    EXPECT_TRUE(w.fake->windows.empty());
    close_console_window();  // none open: nothing
    EXPECT_EQ(w.fake->calls.back(), "close console");
    // Four calls from the second opening and one close; the close without a window added none.
    EXPECT_EQ(w.fake->calls.size(), 5u);
}

// The title is in the window's language; a name with braces stays as it is.
TEST(ConsoleWindow, TheTitleIsInTheWindowsLanguage) {
    // A name that looks like a format placeholder shows that it is inserted as text and not
    // interpreted.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ru-RU", "Консоль {x}"}, {"en-US", "Console {x}"}, {"es-ES", "Consola {x}"},
        {"de-DE", "Konsole {x}"}, {"fr-FR", "Console {x}"}, {"uk-UA", "Консоль {x}"},
    };
    for (const auto& [language, title] : cases) EXPECT_EQ(console_window_spec("i", "{x}", language).title, title) << language;
}

TEST(ConsoleWindow, ACreationFailureIsLoggedAndNoMainWindowDoesNothing) {
    testing::LogCapture logs;
    {
        Installed w;
        w.fake->fail_create = true;
        open_console_window("a", "A", "en-US");
        EXPECT_EQ(logs.matching("Failed to open console window: no display").size(), 1u);
    }
    ASSERT_FALSE(util::window::has_main_window());
    open_console_window("a", "A", "en-US");
    close_console_window();
    // The one match is the failure logged above, so opening and closing without a main window
    // logged nothing about a console.
    EXPECT_EQ(logs.matching("console").size(), 1u);
}

}  // namespace
}  // namespace wrenfold::game
