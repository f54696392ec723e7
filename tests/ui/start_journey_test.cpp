// The window while the launcher is still starting: the start is held at the
// installations document, a pipe that the journey writes when it chooses.
// Until "launcher:start" the page says that it is starting and holds its
// controls, and a command on the installations answers that the launcher is
// starting instead of an empty list; then the page is the usual one.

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

TEST_F(WindowJourney, TheStartIsShownAndTheControlsWaitForIt) {
    use_english();
    HeldStart held(launcher_dir_ / "installations.json");
    open_window({}, false);
    ASSERT_TRUE(driver_->wait_until(
        "return !!document.querySelector('[data-testid=\"starting\"]') && document.getElementById('content').inert === true;"));
    EXPECT_TRUE(page_shows("The launcher is starting…"));
    EXPECT_EQ(answer_of(*driver_, "get_all_installations"), R"(error "launcher.starting")");
    shot("start_held");

    held.release();
    ASSERT_TRUE(driver_->wait_until(
        "return !document.querySelector('[data-testid=\"starting\"]') && document.getElementById('content').inert === false;"));
    EXPECT_EQ(answer_of(*driver_, "get_all_installations").rfind("ok [", 0), 0u);
    EXPECT_EQ(answer_of(*driver_, "has_launcher_start"), "ok true");
    shot("start_done");
}

}  // namespace
