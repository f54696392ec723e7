#pragma once

// The lobby WebSocket of a hosted or joined lobby.

#include <string>

#include "platform/runtime/task.hpp"

namespace wrenfold::coop::ws {

// Starts the lobby's WebSocket task for `session_id` and returns its abort
// handle. The socket is not part of this build yet: the task ends at once.
wrenfold::runtime::AbortHandle spawn_lobby_ws(std::string session_id);

}  // namespace wrenfold::coop::ws
