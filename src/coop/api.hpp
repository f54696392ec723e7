#pragma once

// The client of the co-op service's REST API under the "backend" origin's
// "/api/v1/coop/public", and the heartbeat that keeps a hosted lobby alive.
// Every operation throws util::http::ApiError; none holds state or a lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "coop/model.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/task.hpp"

namespace wrenfold::coop::api {

template <class T>
using awaitable = boost::asio::awaitable<T>;

struct CreateLobbyRequest {
    model::RuntimeRequest runtime;
    std::optional<model::CompatibilityPolicy> compatibility;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "CreateLobbyRequest";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&CreateLobbyRequest::runtime>("runtime"),
                          field<&CreateLobbyRequest::compatibility>("compatibility").omit_if_absent()};
    }
};

struct JoinLobbyRequest {
    std::optional<model::ClientDescriptor> client;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "JoinLobbyRequest";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&JoinLobbyRequest::client>("client").omit_if_absent()};
    }
};

// The relay address at which players reach the host's world.
struct ConnectInfo {
    std::string host;
    std::uint16_t port = 0;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "ConnectInfo";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&ConnectInfo::host>("host").required(),
                          field<&ConnectInfo::port>("port").required()};
    }
    bool operator==(const ConnectInfo&) const = default;
};

// Holds the host token: whoever logs or shows one leaves `host_token` out.
struct CreateLobbyResponse {
    std::string session_id;
    std::string host_token;
    std::string invite_url;
    ConnectInfo connect;
    std::string tunnel_control_url;
    std::optional<std::string> expires_at;
    model::LobbyRuntime runtime;
    model::CompatibilityPolicy compatibility;
    std::optional<std::uint32_t> max_players;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "CreateLobbyResponse";
    static constexpr auto json_fields() {
        using json::field;
        using R = CreateLobbyResponse;
        return std::tuple{field<&R::session_id>("session_id").required(),
                          field<&R::host_token>("host_token").required(),
                          field<&R::invite_url>("invite_url").required(),
                          field<&R::connect>("connect").required(),
                          field<&R::tunnel_control_url>("tunnel_control_url").required(),
                          field<&R::expires_at>("expires_at"),
                          field<&R::runtime>("runtime").required(),
                          field<&R::compatibility>("compatibility"),
                          field<&R::max_players>("max_players")};
    }
};

struct LobbyInfo {
    std::string session_id;
    model::LobbyStatus status = model::LobbyStatus::Waiting;
    model::LobbyRuntime runtime;
    model::CompatibilityPolicy compatibility;
    std::string host_name;
    std::uint32_t player_count = 0;
    std::optional<std::uint32_t> max_players;
    std::optional<std::string> invite_url;
    std::vector<model::LobbyPlayer> players;
    ConnectInfo connect;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "LobbyInfo";
    static constexpr auto json_fields() {
        using json::field;
        using L = LobbyInfo;
        return std::tuple{field<&L::session_id>("session_id").required(),
                          field<&L::status>("status").required(),
                          field<&L::runtime>("runtime").required(),
                          field<&L::compatibility>("compatibility"),
                          field<&L::host_name>("host_name").required(),
                          field<&L::player_count>("player_count"),
                          field<&L::max_players>("max_players"),
                          field<&L::invite_url>("invite_url"),
                          field<&L::players>("players"),
                          field<&L::connect>("connect").required()};
    }
};

struct JoinLobbyResponse {
    bool joined = false;
    model::LobbyStatus status = model::LobbyStatus::Waiting;
    model::LobbyRuntime runtime;
    model::Compatibility compatibility;
    std::optional<ConnectInfo> connect;
    std::optional<std::string> reason;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "JoinLobbyResponse";
    static constexpr auto json_fields() {
        using json::field;
        using J = JoinLobbyResponse;
        return std::tuple{field<&J::joined>("joined").required(), field<&J::status>("status").required(),
                          field<&J::runtime>("runtime").required(),
                          field<&J::compatibility>("compatibility").required(), field<&J::connect>("connect"),
                          field<&J::reason>("reason")};
    }
};

// The API base: the "backend" origin and "/api/v1/coop/public". Throws
// config::origins::NotConfigured when the build names no backend.
std::string base_url();

// The pause between the two attempts of the retried operations, and the
// heartbeat period; tests shorten them.
struct Timings {
    std::chrono::milliseconds retry_delay{1000};
    std::chrono::milliseconds heartbeat_period{60'000};
};
Timings timings();
void TEST_set_timings(Timings t);

// Credential-marked: no error text of it carries the answer's body.
awaitable<CreateLobbyResponse> create_lobby(std::string token, CreateLobbyRequest request);
// None for 404 and for a blank 2xx body.
awaitable<std::optional<LobbyInfo>> get_lobby(std::string token, std::string session_id);
awaitable<void> close_lobby(std::string token, std::string session_id);
awaitable<JoinLobbyResponse> join_lobby(std::string token, std::string session_id, JoinLobbyRequest request);
awaitable<void> leave_lobby(std::string token, std::string session_id);
awaitable<void> kick_player(std::string token, std::string session_id, std::string player_uuid);
awaitable<void> heartbeat(std::string token, std::string session_id);
// GET ".../lobbies/health"; true for a 2xx answer, otherwise throws.
awaitable<bool> service_reachable(std::optional<std::string> token);

}  // namespace wrenfold::coop::api

namespace wrenfold::coop {

// Starts the heartbeat of a hosted lobby: one beat a period, the first one
// period after the start, each with a fresh launcher-account token; failures
// are only logged. It runs until the returned handle aborts it.
wrenfold::runtime::AbortHandle spawn_heartbeat(std::string session_id);

}  // namespace wrenfold::coop
