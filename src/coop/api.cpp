#include "coop/api.hpp"

#include "config/origins.hpp"
#include "coop/account.hpp"
#include "coop/tasks.hpp"
#include "platform/log.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/text.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::coop::api {

using util::http::ApiRequest;
using util::http::RetryPolicy;

namespace {

sync::Guarded<Timings> TIMINGS;

// Every per-lobby address: the session id is one path segment whatever it
// holds ("." and ".." too, which a URL would otherwise resolve away).
std::string lobby_url(std::string_view session_id, std::string_view action = {}) {
    return base_url() + "/lobbies/" + text::path_segment(session_id) + std::string(action);
}

ApiRequest request(std::string method, std::string url, std::string_view context, std::uint32_t attempts) {
    ApiRequest r(std::move(method), std::move(url));
    r.context = std::string(context);
    r.retry.max_attempts = attempts;
    if (attempts > 1) r.retry.retry_delay = timings().retry_delay;
    return r;
}

// Two attempts, the configured pause apart.
ApiRequest retried(std::string method, std::string url, std::string_view context, std::string token) {
    return request(std::move(method), std::move(url), context, 2).bearer(std::move(token));
}

}  // namespace

std::string base_url() {
    return config::origins::require("backend") + "/api/v1/coop/public";
}

Timings timings() {
    return *TIMINGS.lock();
}

void TEST_set_timings(Timings t) {
    *TIMINGS.lock() = t;
}

awaitable<CreateLobbyResponse> create_lobby(std::string token, CreateLobbyRequest body) {
    return retried("POST", base_url() + "/lobbies", "coop: create lobby", std::move(token))
        .json_body(body)
        .carries_credentials()
        .json<CreateLobbyResponse>();
}

awaitable<std::optional<LobbyInfo>> get_lobby(std::string token, std::string session_id) {
    return retried("GET", lobby_url(session_id), "coop: get lobby", std::move(token)).json_optional<LobbyInfo>();
}

awaitable<void> close_lobby(std::string token, std::string session_id) {
    return retried("DELETE", lobby_url(session_id), "coop: close lobby", std::move(token)).ignore();
}

awaitable<JoinLobbyResponse> join_lobby(std::string token, std::string session_id, JoinLobbyRequest body) {
    return retried("POST", lobby_url(session_id, "/join"), "coop: join lobby", std::move(token))
        .json_body(body)
        .json<JoinLobbyResponse>();
}

awaitable<void> leave_lobby(std::string token, std::string session_id) {
    return retried("POST", lobby_url(session_id, "/leave"), "coop: leave lobby", std::move(token)).ignore();
}

namespace {
struct KickBody {
    std::string uuid;
    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "KickBody";
    static constexpr auto json_fields() { return std::tuple{json::field<&KickBody::uuid>("uuid")}; }
};
}  // namespace

awaitable<void> kick_player(std::string token, std::string session_id, std::string player_uuid) {
    return retried("POST", lobby_url(session_id, "/kick"), "coop: kick player", std::move(token))
        .json_body(KickBody{std::move(player_uuid)})
        .ignore();
}

awaitable<void> heartbeat(std::string token, std::string session_id) {
    return request("POST", lobby_url(session_id, "/heartbeat"), "coop: heartbeat", 1).bearer(std::move(token)).ignore();
}

awaitable<bool> service_reachable(std::optional<std::string> token) {
    ApiRequest r = request("GET", base_url() + "/lobbies/health", "coop: service check", 1);
    if (token) r = std::move(r).bearer(std::move(*token));
    (void)co_await std::move(r).text();
    co_return true;
}

}  // namespace wrenfold::coop::api

namespace wrenfold::coop {

namespace {

api::awaitable<void> heartbeat_loop(std::string session_id) {
    const auto log = log::get("coop::api");
    while (true) {
        co_await wrenfold::runtime::sleep_for(api::timings().heartbeat_period);
        std::optional<std::string> token = co_await coop::access_token();
        if (!token) {
            log->warn("coop: heartbeat skipped, no account session");
            continue;
        }
        try {
            co_await api::heartbeat(std::move(*token), session_id);
        } catch (const util::http::ApiError& e) {
            log->warn("coop: heartbeat failed: {}", e.what());
        }
    }
}

}  // namespace

wrenfold::runtime::AbortHandle spawn_heartbeat(std::string session_id) {
    return spawn_lobby_task(heartbeat_loop(std::move(session_id)), "coop::api", "coop: heartbeat stopped: {}");
}

}  // namespace wrenfold::coop
