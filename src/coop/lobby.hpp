#pragma once

// The one co-op lobby the launcher is in, hosted or joined, behind `COOP`,
// and the hooks through which the game launch, the accounts and the shell
// tell co-op play what happened.
//
// `COOP` is held for short sections only, never across a request or a
// sleep; events are sent while it is held (`COOP` first, then the main
// window's holder, never the reverse).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "coop/model.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/task.hpp"

namespace wrenfold::coop {

template <class T>
using awaitable = boost::asio::awaitable<T>;

using TaskHandle = wrenfold::runtime::AbortHandle;

// Host: the secrets that only the host tunnel uses. Player: nothing.
struct CoopRole {
    struct Host {
        std::string host_token;
        std::string tunnel_control_url;
    };
    std::optional<Host> host;

    static CoopRole hosting(std::string host_token, std::string tunnel_control_url) {
        return CoopRole{Host{std::move(host_token), std::move(tunnel_control_url)}};
    }
    static CoopRole player() { return {}; }
    bool is_host() const { return host.has_value(); }
};

struct ActiveLobby {
    CoopRole role;
    std::string session_id;
    std::optional<std::string> invite_url;
    std::string server_address;
    std::string host_name;
    std::vector<model::LobbyPlayer> players;
    model::LobbyRuntime runtime;
    model::CompatibilityPolicy compatibility;
    std::optional<std::string> installation_id;
    // Handles of detached tasks: dropping one leaves its task running.
    std::optional<TaskHandle> lan_watchdog_task;
    model::TunnelState tunnel;
    std::optional<TaskHandle> lobby_ws_task;
    std::optional<TaskHandle> heartbeat_task;
    std::optional<TaskHandle> tunnel_task;
    std::optional<std::uint32_t> connected_players;
    std::optional<std::uint32_t> max_players;
    std::optional<std::uint16_t> lan_port;
    std::uint32_t player_count = 0;
    bool game_running = false;
    model::LobbyStatus status = model::LobbyStatus::Waiting;

    bool is_host() const { return role.is_host(); }
    model::LobbySnapshot snapshot() const;
    // Aborts the lobby WebSocket, the heartbeat and the tunnel, in this
    // order, and forgets their handles; the LAN watchdog ends by itself.
    void stop_tasks();
};

struct CoopManager {
    std::optional<ActiveLobby> lobby;
};

// The process's co-op state behind an asynchronous mutex.
class Coop {
  public:
    class Locked {
      public:
        CoopManager* operator->() const { return manager_; }
        CoopManager& operator*() const { return *manager_; }

      private:
        friend class Coop;
        Locked(wrenfold::runtime::AsyncMutex::Guard guard, CoopManager* manager)
            : guard_(std::move(guard)), manager_(manager) {}
        wrenfold::runtime::AsyncMutex::Guard guard_;
        CoopManager* manager_;
    };

    awaitable<Locked> lock();

  private:
    wrenfold::runtime::AsyncMutex mutex_;
    CoopManager manager_;
};

extern Coop COOP;

// "lobby:state" with the lobby's snapshot, or null without one.
void emit_state(const CoopManager& manager);

// Stores and announces a tunnel state of the active lobby of `session_id`
// when it differs; a state of another session is dropped.
awaitable<void> set_tunnel_state(std::string session_id, model::TunnelState state);

// Started, never awaited, when a game of the installation has started and
// when it has ended (or its launch was stopped).
awaitable<void> on_game_launched(std::string installation_id);
awaitable<void> on_game_exited(std::string installation_id);

// After every change of the launcher account: the lobby belongs to the
// account it was opened with and is left.
awaitable<void> on_account_changed();

// At exit: stops the lobby's tasks and releases it on the service; the
// lobby stays in COOP. Never fails.
awaitable<void> close_on_exit();

// Takes the active lobby out of COOP, stops its tasks and releases it on the
// service (close for a hosted lobby, leave for a joined one) when a token
// can be had; then sends "lobby:state" null. Nothing without a lobby.
awaitable<void> release_current_lobby();

}  // namespace wrenfold::coop
