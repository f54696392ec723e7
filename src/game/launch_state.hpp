#pragma once

// The launch state of every installation, as the play buttons show it, and
// the one way to change it.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/json/codec.hpp"

namespace wrenfold::game {

enum class GameState { Running, Downloading, Processing, Idle };

constexpr auto json_enum(GameState*) {
    return json::strict_enum<GameState>({{GameState::Running, "Running"},
                                         {GameState::Downloading, "Downloading"},
                                         {GameState::Processing, "Processing"},
                                         {GameState::Idle, "Idle"}});
}

std::string_view state_name(GameState state);

// Whether any installation has a launch session (downloading, processing or
// running).
bool any_session_active();

// The state of one installation; none while it is idle.
std::optional<GameState> game_state(std::string_view installation_id);
// Every installation that is not idle (STATE holds no Idle entry).
std::map<std::string, GameState, std::less<>> game_states();

// Stores a state without announcing it; none (or Idle) makes the installation
// idle. Tests and code that must not send events use it.
void set_game_state(std::string installation_id, std::optional<GameState> state);

// Announces "game_manager:state" [id, state] to the main window, then stores
// the state; never fails. The event goes first, so a reader in between still
// sees the previous state.
boost::asio::awaitable<void> change_state(std::string installation_id, GameState state);

}  // namespace wrenfold::game
