/*
 * Drives two sessions through state changes and checks both the announced events and the stored
 * state. The first block has a recording window; the second runs after that window is gone, which
 * shows that storing does not depend on announcing.
 */
#include <gtest/gtest.h>

#include "game/launch_state.hpp"
#include "platform/runtime/task.hpp"
#include "support/recording_window.hpp"

namespace wrenfold::game {
namespace {

TEST(LaunchState, ChangesAreAnnouncedThenStoredAndIdleRemovesTheEntry) {
    {
        testing::ScopedRecordingWindow window;
        runtime::spawn(change_state("s-1", GameState::Idle)).wait();
        // Idle leaves no entry, yet the payload list below starts with it: it was announced all
        // the same.
        EXPECT_TRUE(game_states().empty());
        runtime::spawn(change_state("s-1", GameState::Downloading)).wait();
        runtime::spawn(change_state("s-1", GameState::Processing)).wait();
        EXPECT_EQ(game_state("s-1"), GameState::Processing);
        EXPECT_TRUE(any_session_active());
        runtime::spawn(change_state("s-1", GameState::Idle)).wait();
        EXPECT_FALSE(game_state("s-1"));
        EXPECT_EQ(window->payloads("game_manager:state"),
                  (std::vector<std::string>{R"(["s-1","Idle"])", R"(["s-1","Downloading"])",
                                            R"(["s-1","Processing"])", R"(["s-1","Idle"])"}));
    }
    // Without a main window the state is still stored.
    runtime::spawn(change_state("s-2", GameState::Running)).wait();
    EXPECT_EQ(game_state("s-2"), GameState::Running);
    // The store outlives the test, so the entry is removed here.
    set_game_state("s-2", std::nullopt);
    EXPECT_FALSE(any_session_active());
}

}  // namespace
}  // namespace wrenfold::game
