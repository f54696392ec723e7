#pragma once

// The lobby WebSocket of a hosted or joined lobby: one background task per
// active lobby keeps a subscription to the co-op service's updates, applies
// them to the active lobby and reconnects, after a catch-up fetch, for as
// long as the lobby is the active one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "coop/model.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/task.hpp"
#include "util/http/reconnect.hpp"

namespace wrenfold::coop::ws {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// The path of the subscription under the "backend" origin.
inline constexpr std::string_view kConnectPath = "/api/v1/coop/connect";

// The reconnect delay starts at the initial delay, doubles after each connect
// failure up to the cap and goes back to the initial delay after a drop.
inline constexpr std::chrono::milliseconds kInitialRetryDelay{1'000};
inline constexpr std::chrono::milliseconds kMaxRetryDelay{30'000};

struct Timings {
    std::chrono::milliseconds initial_retry_delay = kInitialRetryDelay;
    std::chrono::milliseconds max_retry_delay = kMaxRetryDelay;
};
Timings timings();
void TEST_set_timings(Timings t);

using WallClock = std::function<std::chrono::system_clock::time_point()>;
// Replaces the clock the jitter is read from; nothing puts the system clock back.
void TEST_set_wall_clock(WallClock clock);

using util::http::jitter;

// "wss://<backend host>/api/v1/coop/connect"; "ws://" only for a plain
// http origin on a loopback host. Throws config::origins::NotConfigured.
std::string connect_url();

// A text message from the service.
struct CoopWsMessage {
    std::string type;
    std::optional<std::string> session_id;
    std::optional<model::LobbyStatus> status;
    std::optional<std::uint32_t> player_count;
    std::optional<std::vector<model::LobbyPlayer>> players;
    std::optional<std::uint32_t> connected_players;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "CoopWsMessage";
    static constexpr auto json_fields() {
        using json::field;
        using M = CoopWsMessage;
        return std::tuple{field<&M::type>("type").required(), field<&M::session_id>("session_id"),
                          field<&M::status>("status"), field<&M::player_count>("player_count"),
                          field<&M::players>("players"), field<&M::connected_players>("connected_players")};
    }
};

// Starts `run` for the lobby as a task and returns its abort handle.
wrenfold::runtime::AbortHandle spawn_lobby_ws(std::string session_id);

// The task: connections, waits and resyncs until the lobby ends or is no
// longer the active one.
awaitable<void> run(std::string session_id);

// How one connection ended.
struct Ended {
    enum class Kind {
        Stop,           // the lobby was closed or left, or is no longer active
        ConnectFailed,  // before the subscription was sent
        Dropped,        // after it
    };
    Kind kind = Kind::Stop;
    std::string error;  // for ConnectFailed and Dropped
};
awaitable<Ended> connect_and_listen(std::string session_id);

// Applies one text message; true when the connection must stop.
awaitable<bool> handle_message(std::string session_id, std::string text);

// Fetches the lobby once and takes over what changed; ends the lobby when
// the service no longer knows it or reports it closed.
awaitable<void> resync(std::string session_id);

// Whether the active lobby has this session id, byte for byte.
awaitable<bool> lobby_is_active(std::string session_id);

// Whether the signed-in launcher account is among `players` (uuid without
// dashes or name, ignoring ASCII case). Reads the account list only.
bool contains_us(const std::vector<model::LobbyPlayer>& players);

// End the local lobby of `session_id` when it is the active one: after the
// service reported it closed, and after this player was removed.
awaitable<void> close_local_lobby(std::string session_id);
awaitable<void> leave_local_lobby(std::string session_id);

}  // namespace wrenfold::coop::ws
