// The window while the launcher is still starting: the start is held at the
// installations document, a pipe that the journey writes when it chooses.
// Until "launcher:start" the page is the held page, which names what the
// start waits for and offers no control of the pages, and a command on the
// installations answers that the launcher is starting instead of an empty
// list; then the page is the usual one.

#include <gtest/gtest.h>

#include <string>

#include "ui/window_journey.hpp"

namespace {

using namespace journey;

// The answer of a command the page sends, or its rejection's text.
std::string answer_of(desk::WebDriver& driver, const std::string& command) {
    return driver
        .execute("return window.wrenfold.invoke(" + quoted(command) +
                 ", {}).then(v => 'ok ' + JSON.stringify(v), e => 'error ' + JSON.stringify(e && (e.value ?? e.message ?? e)));")
        .as_string();
}

struct HeldTexts {
    std::string tag;
    std::string suffix;
    std::string starting;  // the held page's heading
    std::string waits;     // what it names while the installations are read
};

const HeldTexts kEnglish{"en-US", "en", "The launcher is starting…", "Reading your installations…"};
const HeldTexts kGerman{"de-DE", "de", "Der Launcher startet …", "Deine Installationen werden gelesen …"};

class HeldStartJourney : public WindowJourney {
  protected:
    void journey(const HeldTexts& texts) {
        use_language(texts.tag);
        HeldStart held(launcher_dir_ / "installations.json");
        open_window({}, false);
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"starting\"]');"));
        // A page of its own: the main landmark with its heading, the step it waits for.
        EXPECT_EQ(driver_->text_of("main#content h1"), texts.starting);
        ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"starting\"]').dataset.step === 'installations';"))
            << driver_->text_of(testid("starting"));
        EXPECT_TRUE(page_shows(texts.waits));
        // The pages' controls wait for the start.
        EXPECT_EQ(driver_->execute("return [...document.querySelectorAll('#content button, #content a, #content input, #content select')]"
                                   ".map(e => e.outerHTML.slice(0, 80)).join('\\n');")
                      .as_string(),
                  "");
        EXPECT_EQ(answer_of(*driver_, "get_all_installations"), R"(error "launcher.starting")");
        // A page opened from the sidebar meanwhile is the held page too.
        driver_->click(testid("nav-installations"));
        ASSERT_TRUE(driver_->wait_until("return location.hash === '#/installations';"));
        EXPECT_TRUE(page_shows(texts.waits));
        EXPECT_EQ(axe_violations(), "") << "the held start";
        shot("start_held_" + texts.suffix);

        held.release();
        ASSERT_TRUE(driver_->wait_until(
            "return !document.querySelector('[data-testid=\"starting\"]') && !!document.querySelector('[data-testid=\"inst-new\"]');"));
        EXPECT_EQ(answer_of(*driver_, "get_all_installations").rfind("ok [", 0), 0u);
        EXPECT_EQ(answer_of(*driver_, "has_launcher_start"), "ok true");
        shot("start_done_" + texts.suffix);
    }
};

TEST_F(HeldStartJourney, TheStartIsShownAndTheControlsWaitForItInEnglish) { journey(kEnglish); }
TEST_F(HeldStartJourney, TheStartIsShownAndTheControlsWaitForItInGerman) { journey(kGerman); }

}  // namespace
