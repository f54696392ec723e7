#include "game/launch_state.hpp"

#include <vector>

#include "platform/sync/guarded.hpp"
#include "util/window/window.hpp"

namespace wrenfold::game {

namespace {
// STATE. One map operation at a time and no await inside, so a plain mutex
// serves the coroutines and the blocking readers alike.
sync::Guarded<std::map<std::string, GameState, std::less<>>> g_states;
}  // namespace

std::string_view state_name(GameState state) {
    return json_enum(static_cast<GameState*>(nullptr)).name_of(state);
}

bool any_session_active() {
    return !g_states.lock()->empty();
}

std::optional<GameState> game_state(std::string_view installation_id) {
    const auto states = g_states.lock();
    const auto it = states->find(installation_id);
    if (it == states->end()) return std::nullopt;
    return it->second;
}

std::map<std::string, GameState, std::less<>> game_states() {
    return g_states.copy();
}

void set_game_state(std::string installation_id, std::optional<GameState> state) {
    const auto states = g_states.lock();
    if (state && *state != GameState::Idle)
        states->insert_or_assign(std::move(installation_id), *state);
    else
        states->erase(installation_id);
}

boost::asio::awaitable<void> change_state(std::string installation_id, GameState state) {
    // util::window::emit holds the main-window lock only for the send, and
    // lets it go before STATE is taken.
    try {
        util::window::emit("game_manager:state",
                           std::vector<std::string>{installation_id, std::string(state_name(state))});
    } catch (const std::exception&) {
    }
    set_game_state(std::move(installation_id), state);
    co_return;
}

}  // namespace wrenfold::game
