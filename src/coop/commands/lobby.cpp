#include "coop/commands/lobby.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "coop/account.hpp"
#include "coop/api.hpp"
#include "coop/events.hpp"
#include "coop/runtime.hpp"
#include "coop/ws.hpp"
#include "installation/commands.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"

namespace wrenfold::coop::commands {

namespace {

using util::http::ApiError;

constexpr std::string_view kInstallationNotFound = "lobby.error.installationNotFound";
constexpr std::string_view kNotFound = "lobby.error.notFound";
constexpr std::string_view kAlreadyInLobby = "lobby.join.alreadyInLobby";

[[noreturn]] void fail(std::string_view key) {
    throw Error(std::string(key));
}

installation::model::Installation installation_or_fail(const std::string& id) {
    auto found = installation::get_installation(id);
    if (!found) fail(kInstallationNotFound);
    return std::move(*found);
}

// The host's build as the create request states it.
awaitable<model::RuntimeRequest> host_runtime(const installation::model::Installation& installation) {
    auto read_share = [id = installation.id] { return mods::share_of(id); };
    mods::ModShare share = co_await wrenfold::runtime::spawn_blocking(std::move(read_share));
    co_return runtime::describe_host(installation, std::move(share.mods));
}

awaitable<api::CreateLobbyResponse> create_on_service(std::string token, api::CreateLobbyRequest request) {
    try {
        co_return co_await api::create_lobby(std::move(token), std::move(request));
    } catch (const ApiError& e) {
        throw Error(lobby_error(e), std::current_exception());
    }
}

// A new hosted lobby with its WebSocket and heartbeat started, in this order.
ActiveLobby hosted_lobby(api::CreateLobbyResponse response, const std::string& host_name,
                         const std::string& installation_id) {
    ActiveLobby lobby;
    lobby.role = CoopRole::hosting(std::move(response.host_token), std::move(response.tunnel_control_url));
    lobby.session_id = std::move(response.session_id);
    lobby.invite_url = std::move(response.invite_url);
    lobby.server_address = std::move(response.connect.host);
    lobby.host_name = host_name;
    lobby.players = {model::LobbyPlayer{host_name, ""}};
    lobby.player_count = 1;
    lobby.runtime = std::move(response.runtime);
    lobby.compatibility = std::move(response.compatibility);
    lobby.max_players = response.max_players;
    lobby.installation_id = installation_id;
    lobby.status = model::LobbyStatus::Waiting;
    lobby.lobby_ws_task = ws::spawn_lobby_ws(lobby.session_id);
    lobby.heartbeat_task = spawn_heartbeat(lobby.session_id);
    return lobby;
}

std::uint32_t millis_since(std::chrono::steady_clock::time_point start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                        .count();
    return static_cast<std::uint32_t>(
        std::clamp<long long>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

awaitable<std::string> account_token() {
    if (auto token = co_await coop::access_token()) co_return std::move(*token);
    fail(coop::is_signed_in() ? "lobby.error.accountUnavailable" : "lobby.error.signInRequired");
}

awaitable<std::string> account_name() {
    auto account = co_await coop::account();
    co_return account ? account->nickname : std::string();
}

std::string lobby_error(const ApiError& error) {
    const ApiError& inner = error.innermost();
    if (inner.kind() == ApiError::Kind::Status || inner.kind() == ApiError::Kind::StatusHinted) {
        const auto status = inner.status().value_or(0);
        if (status >= 500 && status <= 599) return "lobby.error.serviceUnavailable";
    }
    return error.what();
}

std::string refuse_already_in_lobby(const ActiveLobby& lobby) {
    emit_event("lobby:state", lobby.snapshot());
    return std::string(kAlreadyInLobby);
}

awaitable<void> close_current_lobby() {
    co_await release_current_lobby();
}

awaitable<model::LobbySnapshot> create_lobby(std::string installation_id,
                                             std::optional<model::CompatibilityPolicy> compatibility) {
    const auto installation = installation_or_fail(installation_id);
    std::string token = co_await account_token();
    const std::string host_name = co_await account_name();
    {
        auto coop = co_await COOP.lock();
        if (coop->lobby) throw Error(refuse_already_in_lobby(*coop->lobby));
    }
    model::RuntimeRequest offered = co_await host_runtime(installation);
    api::CreateLobbyRequest request{std::move(offered), std::move(compatibility)};
    api::CreateLobbyResponse response = co_await create_on_service(token, std::move(request));

    std::optional<model::LobbySnapshot> snapshot;
    {
        auto coop = co_await COOP.lock();
        if (coop->lobby) {
            (void)refuse_already_in_lobby(*coop->lobby);
        } else {
            coop->lobby = hosted_lobby(std::move(response), host_name, installation.id);
            snapshot = coop->lobby->snapshot();
            emit_event("lobby:state", *snapshot);
        }
    }
    if (snapshot) co_return std::move(*snapshot);

    // Another lobby became active while this one was being created: the new
    // one would only wait on the service until it expires.
    try {
        co_await api::close_lobby(std::move(token), response.session_id);
    } catch (const ApiError& e) {
        log::get("coop::commands")->warn("coop: failed to close unused lobby: {}", e.what());
    }
    fail(kAlreadyInLobby);
}

awaitable<model::LobbySnapshot> change_lobby_installation(std::string installation_id) {
    const auto installation = installation_or_fail(installation_id);
    std::string token = co_await account_token();
    const std::string host_name = co_await account_name();
    std::string old_session;
    model::CompatibilityPolicy policy;
    {
        auto coop = co_await COOP.lock();
        if (!coop->lobby || !coop->lobby->is_host()) fail(kNotFound);
        old_session = coop->lobby->session_id;
        policy = coop->lobby->compatibility;
    }
    model::RuntimeRequest offered = co_await host_runtime(installation);
    api::CreateLobbyRequest request{std::move(offered), std::move(policy)};
    api::CreateLobbyResponse response = co_await create_on_service(token, std::move(request));

    model::LobbySnapshot snapshot;
    {
        auto coop = co_await COOP.lock();
        if (coop->lobby) coop->lobby->stop_tasks();
        coop->lobby = hosted_lobby(std::move(response), host_name, installation.id);
        snapshot = coop->lobby->snapshot();
    }
    emit_event("lobby:state", snapshot);
    try {
        co_await api::close_lobby(std::move(token), old_session);
    } catch (const ApiError& e) {
        log::get("coop::commands")->warn("coop: failed to close previous lobby after build change: {}", e.what());
    }
    co_return snapshot;
}

awaitable<void> close_lobby() {
    co_await close_current_lobby();
}

awaitable<void> leave_lobby() {
    co_await close_current_lobby();
}

awaitable<void> kick_lobby_player(std::string uuid) {
    std::string token = co_await account_token();
    std::string session_id;
    {
        auto coop = co_await COOP.lock();
        if (!coop->lobby || !coop->lobby->is_host()) fail(kNotFound);
        session_id = coop->lobby->session_id;
    }
    try {
        co_await api::kick_player(std::move(token), session_id, uuid);
    } catch (const ApiError& e) {
        throw Error(lobby_error(e), std::current_exception());
    }
    auto coop = co_await COOP.lock();
    auto& lobby = coop->lobby;
    if (!lobby || lobby->session_id != session_id) co_return;
    std::erase_if(lobby->players, [&](const model::LobbyPlayer& p) { return p.uuid == uuid; });
    lobby->player_count = static_cast<std::uint32_t>(lobby->players.size());
    emit_state(*coop);
}

awaitable<std::uint32_t> refresh_lobby(std::string session_id) {
    std::string token = co_await account_token();
    const auto start = std::chrono::steady_clock::now();
    std::optional<api::LobbyInfo> info;
    try {
        info = co_await api::get_lobby(std::move(token), session_id);
    } catch (const ApiError& e) {
        throw Error(lobby_error(e), std::current_exception());
    }
    const std::uint32_t elapsed = millis_since(start);
    if (info) {
        auto coop = co_await COOP.lock();
        auto& lobby = coop->lobby;
        if (lobby && lobby->session_id == session_id) {
            lobby->status = info->status;
            lobby->player_count = info->player_count;
            lobby->max_players = info->max_players;
            if (!info->players.empty()) lobby->players = std::move(info->players);
            emit_state(*coop);
        }
    }
    co_return elapsed;
}

awaitable<bool> coop_service_online() {
    auto token = co_await coop::access_token();
    try {
        co_return co_await api::service_reachable(std::move(token));
    } catch (const ApiError& e) {
        switch (e.kind()) {
            case ApiError::Kind::Status:
            case ApiError::Kind::StatusHinted: {
                const auto status = e.status().value_or(0);
                co_return status < 500 || status > 599;
            }
            case ApiError::Kind::Decode:
            case ApiError::Kind::NotFound:
                co_return true;
            default:
                co_return false;
        }
    }
}

awaitable<std::optional<model::LobbySnapshot>> get_lobby_state() {
    auto coop = co_await COOP.lock();
    if (!coop->lobby) co_return std::nullopt;
    co_return coop->lobby->snapshot();
}

mods::ModShare get_lobby_mod_share(const std::string& installation_id) {
    return mods::share_of(installation_id);
}

}  // namespace wrenfold::coop::commands
