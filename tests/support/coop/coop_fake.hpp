#pragma once

// A loopback fake of the co-op service under the "backend" origin's
// "/api/v1/coop/public". It is a ScriptedServer, so a test sees each request
// as sent: method, encoded path, the Authorization header or its absence,
// and the body. The lobby WebSocket's upgrades go to `lobby_ws`.
//
//   CoopFake coop;                                   // "backend" points here
//   coop.route("/lobbies", Reply::json(create_response_json("sess0000001")));
//   ... invoke("create_lobby", ...) ...
//   EXPECT_EQ(coop.requests("/lobbies").size(), 1u);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http/scripted_server.hpp"
#include "support/websocket/ws_server.hpp"

namespace wrenfold::testing::coop {

using http::CapturedRequest;
using http::Reply;

inline constexpr std::string_view kBase = "/api/v1/coop/public";
inline constexpr std::string_view kHostToken = "HOSTTOKEN-do-not-leak";

class CoopFake {
  public:
    // Points "backend" at the fake; puts the origin table back when it goes.
    CoopFake();
    ~CoopFake();
    CoopFake(const CoopFake&) = delete;
    CoopFake& operator=(const CoopFake&) = delete;

    // `path` is under the API base ("/lobbies", "/lobbies/abc/kick").
    void route(std::string_view path, Reply reply);
    void route(std::string_view path, std::vector<Reply> replies);
    std::vector<CapturedRequest> requests(std::string_view path) const;
    std::vector<CapturedRequest> requests() const { return server.requests(); }

    // A services file entry for wrenfold-headless: {"backend": origin}.
    std::string origin() const { return server.origin(); }

    http::ScriptedServer server;
    // The lobby WebSocket on the same origin, "/api/v1/coop/connect".
    websocket::WsServer lobby_ws{server, "/api/v1/coop/connect"};
};

// An answer to the lobby creation with the relay at relay.test:25565.
std::string create_response_json(std::string_view session_id, std::string_view runtime_json =
                                                                   R"({"kind":"vanilla","mc_version":"1.21"})",
                                 std::string_view compatibility_json = "{}");
// A lobby lookup answer with `players_json` (a JSON list).
std::string lobby_info_json(std::string_view session_id, std::string_view status, std::uint32_t player_count,
                            std::string_view players_json, std::optional<std::uint32_t> max_players = std::nullopt);

}  // namespace wrenfold::testing::coop
