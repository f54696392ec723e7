#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::game {

// Whether any installation has a launch session (downloading, processing or
// running).
bool any_session_active();

enum class GameState { Running, Downloading, Processing };

// The launch state of one installation; none while it is idle. The launch
// itself is not part of this build yet: only it (and tests) set a state.
std::optional<GameState> game_state(std::string_view installation_id);
// Sets a state; none makes the installation idle again.
void set_game_state(std::string installation_id, std::optional<GameState> state);

}  // namespace wrenfold::game
