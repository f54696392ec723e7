#include "util/window/main_window_wait.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/runtime/runtime_test_support.hpp"
#include "support/eventually.hpp"
#include "support/recording_window.hpp"
#include "util/window/window.hpp"

namespace {

using namespace std::chrono_literals;
using wrenfold::runtime::spawn;
using wrenfold::runtime::testing::block_on;
namespace window = wrenfold::util::window;

TEST(MainWindowWait, WakesWhenTheWindowIsSetAndPassesAtOnceOnceItIs) {
    ASSERT_FALSE(window::has_main_window());
    auto waiting = spawn(window::main_window_set());
    ASSERT_TRUE(wrenfold::testing::eventually([] { return window::main_window_waiters() == 1; }));
    EXPECT_FALSE(waiting.is_finished());
    {
        wrenfold::testing::ScopedRecordingWindow shown;
        block_on(waiting.join(), 10s);
        // With a window already there, the wait does not wait.
        block_on(window::main_window_set(), 5s);
    }
    // Taking the window away again wakes nobody and breaks nothing.
    EXPECT_FALSE(window::has_main_window());
}

}  // namespace
