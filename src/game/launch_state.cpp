#include "game/launch_state.hpp"

namespace wrenfold::game {
bool any_session_active() {
    return false;
}
}  // namespace wrenfold::game
