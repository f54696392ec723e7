#include "support/coop/coop_fake.hpp"

#include <fmt/format.h>

#include "config/origins.hpp"

namespace wrenfold::testing::coop {

CoopFake::CoopFake() {
    config::origins::replace("backend", server.origin());
}

CoopFake::~CoopFake() {
    config::origins::reset();
}

void CoopFake::route(std::string_view path, Reply reply) {
    server.route(std::string(kBase) + std::string(path), std::move(reply));
}

void CoopFake::route(std::string_view path, std::vector<Reply> replies) {
    server.route(std::string(kBase) + std::string(path), std::move(replies));
}

std::vector<CapturedRequest> CoopFake::requests(std::string_view path) const {
    return server.requests(std::string(kBase) + std::string(path));
}

std::string create_response_json(std::string_view session_id, std::string_view runtime_json,
                                 std::string_view compatibility_json) {
    return fmt::format(
        R"({{"session_id":"{0}","host_token":"{1}","invite_url":"wrenfold://join/{0}",)"
        R"("connect":{{"host":"relay.test","port":25565}},"tunnel_control_url":"wss://relay.test/tunnel/{0}",)"
        R"("expires_at":"2030-01-01T00:00:00Z","runtime":{2},"compatibility":{3},"max_players":8}})",
        session_id, kHostToken, runtime_json, compatibility_json);
}

std::string lobby_info_json(std::string_view session_id, std::string_view status, std::uint32_t player_count,
                            std::string_view players_json, std::optional<std::uint32_t> max_players) {
    return fmt::format(
        R"({{"session_id":"{}","status":"{}","runtime":{{"kind":"vanilla","mc_version":"1.21"}},)"
        R"("host_name":"Host","player_count":{},"players":{},"connect":{{"host":"relay.test","port":25565}}{}}})",
        session_id, status, player_count, players_json,
        max_players ? fmt::format(R"(,"max_players":{})", *max_players) : "");
}

}  // namespace wrenfold::testing::coop
