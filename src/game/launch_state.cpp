#include "game/launch_state.hpp"

#include <map>
#include <mutex>

namespace wrenfold::game {

namespace {
std::mutex g_mutex;
std::map<std::string, GameState, std::less<>> g_states;
}  // namespace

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

void set_game_state(std::string installation_id, std::optional<GameState> state) {
    std::lock_guard g(g_mutex);
    if (state)
        g_states.insert_or_assign(std::move(installation_id), *state);
    else
        g_states.erase(installation_id);
}

}  // namespace wrenfold::game
