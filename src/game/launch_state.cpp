#include "game/launch_state.hpp"

#include <vector>
#include <mutex>

#include "util/window/window.hpp"

namespace wrenfold::game {

namespace {
// STATE. One map operation at a time and no await inside, so a plain mutex
// serves the coroutines and the blocking readers alike.
std::mutex g_mutex;
std::map<std::string, GameState, std::less<>> g_states;
}  // namespace

std::string_view state_name(GameState state) {
    return json_enum(static_cast<GameState*>(nullptr)).name_of(state);
}

bool any_session_active() {
    std::lock_guard g(g_mutex);
    return !g_states.empty();
}

std::optional<GameState> game_state(std::string_view installation_id) {
    std::lock_guard g(g_mutex);
    const auto it = g_states.find(installation_id);
    if (it == g_states.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, GameState, std::less<>> game_states() {
    std::lock_guard g(g_mutex);
    return g_states;
}

void set_game_state(std::string installation_id, std::optional<GameState> state) {
    std::lock_guard g(g_mutex);
    if (state && *state != GameState::Idle)
        g_states.insert_or_assign(std::move(installation_id), *state);
    else
        g_states.erase(installation_id);
}

boost::asio::awaitable<void> GameManager::change_state(std::string installation_id, GameState state) {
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
