#include "coop/lobby.hpp"

#include "coop/account.hpp"
#include "coop/api.hpp"
#include "coop/events.hpp"
#include "platform/log.hpp"
#include "util/http/api_error.hpp"

namespace wrenfold::coop {

Coop COOP;

namespace {

void abort_handle(std::optional<TaskHandle>& slot) {
    if (auto handle = std::exchange(slot, std::nullopt)) handle->abort();
}

// Close for a hosted lobby, leave for a joined one; a failure is only logged.
awaitable<void> release_on_service(std::string token, std::string session_id, bool hosted,
                                   std::string_view failure_format) {
    try {
        if (hosted)
            co_await api::close_lobby(std::move(token), std::move(session_id));
        else
            co_await api::leave_lobby(std::move(token), std::move(session_id));
    } catch (const util::http::ApiError& e) {
        log::get("coop")->warn(fmt::runtime(failure_format), e.what());
    }
}

}  // namespace

model::LobbySnapshot ActiveLobby::snapshot() const {
    return model::LobbySnapshot{
        .role = is_host() ? "host" : "player",
        .session_id = session_id,
        .invite_url = invite_url,
        .server_address = server_address,
        .host_name = host_name,
        .status = status,
        .players = players,
        .player_count = player_count,
        .connected_players = connected_players,
        .runtime = runtime,
        .compatibility = compatibility,
        .max_players = max_players,
        .installation_id = installation_id,
        .game_running = game_running,
        .tunnel = tunnel,
    };
}

void ActiveLobby::stop_tasks() {
    abort_handle(lobby_ws_task);
    abort_handle(heartbeat_task);
    abort_handle(tunnel_task);
}

awaitable<Coop::Locked> Coop::lock() {
    auto guard = co_await mutex_.lock();
    co_return Locked(std::move(guard), &manager_);
}

void emit_state(const CoopManager& manager) {
    if (manager.lobby)
        emit_event("lobby:state", manager.lobby->snapshot());
    else
        emit_event("lobby:state", std::optional<model::LobbySnapshot>{});
}

awaitable<void> set_tunnel_state(std::string session_id, model::TunnelState state) {
    auto coop = co_await COOP.lock();
    auto& lobby = coop->lobby;
    if (!lobby || lobby->session_id != session_id || lobby->tunnel == state) co_return;
    lobby->tunnel = std::move(state);
    emit_event("lobby:tunnel_state", lobby->tunnel);
    emit_state(*coop);
}

awaitable<void> on_game_launched(std::string installation_id) {
    auto coop = co_await COOP.lock();
    auto& lobby = coop->lobby;
    if (!lobby || lobby->installation_id != installation_id) co_return;
    lobby->game_running = true;
    emit_state(*coop);
}

awaitable<void> on_game_exited(std::string installation_id) {
    auto coop = co_await COOP.lock();
    auto& lobby = coop->lobby;
    if (!lobby || lobby->installation_id != installation_id) co_return;
    lobby->game_running = false;
    if (lobby->is_host()) {
        log::get("coop")->info("coop: game exited, tearing down tunnel");
        lobby->lan_port.reset();
        abort_handle(lobby->tunnel_task);
        abort_handle(lobby->lan_watchdog_task);
        lobby->tunnel = model::TunnelState::disconnected();
        emit_event("lobby:tunnel_state", lobby->tunnel);
    }
    emit_state(*coop);
}

awaitable<void> release_current_lobby() {
    std::optional<ActiveLobby> lobby;
    {
        auto coop = co_await COOP.lock();
        lobby = std::exchange(coop->lobby, std::nullopt);
    }
    if (!lobby) co_return;
    lobby->stop_tasks();
    if (auto token = co_await coop::access_token())
        co_await release_on_service(std::move(*token), lobby->session_id, lobby->is_host(),
                                    "coop: failed to release the lobby on backend: {}");
    emit_event("lobby:state", std::optional<model::LobbySnapshot>{});
}

awaitable<void> on_account_changed() {
    {
        auto coop = co_await COOP.lock();
        if (!coop->lobby) co_return;
    }
    log::get("coop")->info("coop: account changed, leaving the current lobby");
    co_await release_current_lobby();
}

awaitable<void> close_on_exit() {
    std::string session_id;
    bool hosted = false;
    {
        auto coop = co_await COOP.lock();
        if (!coop->lobby) co_return;
        coop->lobby->stop_tasks();
        session_id = coop->lobby->session_id;
        hosted = coop->lobby->is_host();
    }
    auto token = co_await coop::access_token();
    if (!token) co_return;
    co_await release_on_service(std::move(*token), std::move(session_id), hosted,
                                "coop: failed to release the lobby on exit: {}");
}

}  // namespace wrenfold::coop
