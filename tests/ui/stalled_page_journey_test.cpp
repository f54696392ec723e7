// A page that stops running scripts: the window notices, asks in its own
// language whether to reload, and the reloaded page is where the player left
// it with the settings they had not saved.

#include "translation/translation.hpp"
#include "ui/window_journey.hpp"

namespace {

using namespace journey;

class StalledPageJourney : public WindowJourney {
  protected:
    // The window's question, once it is shown.
    bool question_shown(const std::string& title) {
        return desk::wait_for([&] {
            for (const auto& w : desk::shown_windows(desktop_->display()))
                if (w.title == title) return true;
            return false;
        });
    }
    bool question_gone(const std::string& title) {
        return desk::wait_for([&] {
            for (const auto& w : desk::shown_windows(desktop_->display()))
                if (w.title == title) return false;
            return true;
        });
    }
};

TEST_F(StalledPageJourney, TheWindowOffersAReloadThatKeepsThePageAndUnsavedSettings) {
    use_language("de-DE");
    open_window();
    go("settings");
    driver_->clear("#set-parallel");
    driver_->type("#set-parallel", "7");
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('#set-parallel').value === '7';"));
    const std::string saved = read_file(launcher_dir_ / "common.json");
    const std::string title(*wrenfold::translation::try_translate("de-DE", "window.stalled.title"));

    // The page's main thread spins from now on: no script of it runs again.
    // The driver's call never answers; it ends with the page's process.
    std::thread spinning([this] {
        try {
            driver_->execute("for (;;) {}");
        } catch (const std::exception&) {
        }
    });
    // Joined before the driver goes, also when the journey stops early.
    struct Joined {
        std::thread& t;
        ~Joined() {
            if (t.joinable()) t.join();
        }
    } joined{spinning};
    ASSERT_TRUE(question_shown(title));

    // Waiting puts the question away; the page still does not answer, so it comes again.
    ASSERT_TRUE(desk::press_key(desktop_->display(), title, "Escape"));
    ASSERT_TRUE(question_gone(title));
    ASSERT_TRUE(question_shown(title));

    ASSERT_TRUE(desk::press_key(desktop_->display(), title, "Return"));
    ASSERT_TRUE(question_gone(title));
    spinning.join();
    // The driver's session ends with the page's process; the window's log tells
    // the rest: the reload at the page the player was on, the edits found
    // again, the page running.
    const auto log = dir_.path() / "webdriver.log";
    ASSERT_TRUE(desk::wait_for([&] {
        const auto text = read_file(log);
        const auto reload = text.find("Reloading the window's page at wrenfold-app://app/index.html#/settings");
        return reload != std::string::npos &&
               text.find("settings: the unsaved edits of before the reload are back", reload) != std::string::npos &&
               text.find("start page: launcher started", reload) != std::string::npos;
    })) << read_file(log);
    EXPECT_EQ(read_file(launcher_dir_ / "common.json"), saved);
}

// A reload finds the edits not saved yet; a save or a departure the player
// agrees to lets them go.
TEST_F(StalledPageJourney, AReloadedSettingsPageKeepsItsUnsavedEditsUntilSavedOrLeft) {
    use_english();
    open_window();
    go("settings");
    const auto parallel_field = [&] { return driver_->execute("return document.querySelector('#set-parallel')?.value ?? null;"); };
    const auto saved_parallel = [&] {
        try {
            const auto* v = wrenfold::json::parse(read_file(launcher_dir_ / "common.json")).find("parallel_downloads");
            return v ? v->number_text() : std::string();
        } catch (const std::exception&) {
            return std::string();
        }
    };
    const auto reload_at_settings = [&] {
        driver_->refresh();
        ASSERT_TRUE(driver_->wait_until("return location.hash === '#/settings' && !!document.querySelector('#set-parallel');"));
    };

    driver_->clear("#set-parallel");
    driver_->type("#set-parallel", "7");
    reload_at_settings();
    EXPECT_EQ(parallel_field().as_string(), "7");
    driver_->click(testid("settings-save"));
    // Its answer has come once the toast says so.
    ASSERT_TRUE(driver_->wait_until("return [...document.querySelectorAll('.toasts .toast')].some(t => t.textContent.includes('Saved'));"));
    EXPECT_EQ(saved_parallel(), "7") << read_file(launcher_dir_ / "common.json");

    // An edit the player lets go when leaving goes with the page.
    driver_->clear("#set-parallel");
    driver_->type("#set-parallel", "9");
    driver_->click(testid("nav-main"));
    driver_->click(testid("confirm-yes"));
    ASSERT_TRUE(driver_->wait_until("return location.hash === '#/main';"));
    go("settings");
    reload_at_settings();
    EXPECT_EQ(parallel_field().as_string(), "7");
    EXPECT_EQ(driver_->execute("return Object.keys(sessionStorage).join(',');").as_string(), "")
        << driver_->execute("return JSON.stringify(JSON.parse(sessionStorage.getItem('wrenfold.draft.settings')).n);").as_string();
}

}  // namespace
