#include "coop/ws.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "config/origins.hpp"
#include "coop/api.hpp"
#include "coop/lobby.hpp"
#include "installation/fixture.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "support/coop/coop_fake.hpp"
#include "support/eventually.hpp"
#include "support/http/environment.hpp"
#include "support/http/fake_proxy.hpp"
#include "support/log_capture.hpp"
#include "support/social/backend_fakes.hpp"
#include "support/websocket/ws_server.hpp"
#include "util/http/client.hpp"

namespace wrenfold::coop {
namespace {

using namespace std::chrono_literals;
using testing::coop::CoopFake;
using testing::eventually;
using testing::coop::lobby_info_json;
using testing::http::Reply;
using testing::websocket::Answer;
using testing::websocket::WsServer;
using wrenfold::runtime::testing::block_on;

constexpr const char* kToken = "FAKETOKEN-lobby-ws";
constexpr const char* kSession = "sessws000001";
constexpr std::chrono::milliseconds kUnit{100};  // the shortened initial retry delay

std::string update(std::string_view members) {
    return fmt::format(R"({{"type":"COOP_LOBBY_UPDATE","session_id":"{}",{}}})", kSession, members);
}

class LobbyWs : public testing::InstallationTest {
  protected:
    void SetUp() override {
        InstallationTest::SetUp();
        env_.without_proxies();
        util::http::replace_http_client();
        api::TEST_set_timings({20ms, 60s});
        ws::TEST_set_timings({kUnit, 30s});
        ws::TEST_set_wall_clock([] { return std::chrono::system_clock::time_point{}; });
        testing::social::seed_backend_account(kToken);
    }
    void TearDown() override {
        block_on([]() -> boost::asio::awaitable<void> {
            auto coop = co_await COOP.lock();
            if (coop->lobby) coop->lobby->stop_tasks();
            coop->lobby.reset();
        }());
        ws::TEST_set_timings({});
        ws::TEST_set_wall_clock([] { return std::chrono::system_clock::now(); });
        api::TEST_set_timings({});
        testing::social::seed_signed_out();
        util::http::replace_http_client();
        InstallationTest::TearDown();
    }

    // Makes the lobby active and starts its socket, as the lobby commands do.
    void start(bool host, std::vector<model::LobbyPlayer> players = {{"FoldUser", ""}}) {
        block_on([&]() -> boost::asio::awaitable<void> {
            auto coop = co_await COOP.lock();
            ActiveLobby lobby;
            lobby.role = host ? CoopRole::hosting("HOSTTOKEN-ws", "wss://relay.test/tunnel") : CoopRole::player();
            lobby.session_id = kSession;
            lobby.players = std::move(players);
            lobby.player_count = static_cast<std::uint32_t>(lobby.players.size());
            lobby.connected_players = 1;
            lobby.lobby_ws_task = ws::spawn_lobby_ws(kSession);
            task_ = lobby.lobby_ws_task;
            coop->lobby = std::move(lobby);
        }());
    }

    std::optional<ActiveLobby> lobby() {
        std::optional<ActiveLobby> copy;
        block_on([&]() -> boost::asio::awaitable<void> {
            auto coop = co_await COOP.lock();
            if (coop->lobby) {
                copy.emplace();
                copy->session_id = coop->lobby->session_id;
                copy->players = coop->lobby->players;
                copy->player_count = coop->lobby->player_count;
                copy->connected_players = coop->lobby->connected_players;
                copy->max_players = coop->lobby->max_players;
                copy->status = coop->lobby->status;
            }
        }());
        return copy;
    }

    std::vector<std::string> states() const { return window->payloads("lobby:state"); }
    bool task_ended() const {
        return eventually([&] { return task_->is_finished(); });
    }

    testing::http::ScopedEnv env_;
    CoopFake coop;
    WsServer& socket = coop.lobby_ws;
    std::optional<TaskHandle> task_;
};

TEST_F(LobbyWs, SubscribesWithTheBearerAndKeepsTheTokenOutOfTheLog) {
    coop.route("/lobbies/sessws000001", Reply::json(lobby_info_json(kSession, "waiting", 1, "[]")));
    testing::LogCapture logs;
    start(true);
    ASSERT_TRUE(socket.wait_for_received(1));
    const auto upgrade = socket.upgrades().at(0);
    EXPECT_EQ(upgrade.path, "/api/v1/coop/connect");
    EXPECT_EQ(upgrade.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_FALSE(upgrade.header("Sec-WebSocket-Protocol"));
    EXPECT_EQ(socket.received()[0].data,
              std::string(R"({"session_id":"sessws000001","token":")") + kToken + R"(","type":"COOP_SUBSCRIBE"})");
    ASSERT_TRUE(eventually([&] { return !logs.matching("coop: subscribed to lobby updates").empty(); }));

    // A refused upgrade and a drop are logged, still without the token.
    socket.answer_next({Answer::refuse(401)});
    ASSERT_TRUE(socket.drop());
    ASSERT_TRUE(socket.wait_for_accepted(2));
    for (const auto& r : logs.records()) EXPECT_EQ(r.message.find(kToken), std::string::npos) << r.message;
    EXPECT_EQ(logs.matching("coop: lobby websocket connect failed: upgrade: upgrade refused with status 401").size(),
              1u);
    EXPECT_EQ(logs.matching("coop: lobby websocket dropped: ").size(), 1u);
}

TEST_F(LobbyWs, UpdatesOfOtherSessionsAndOtherKindsChangeNothing) {
    start(true);
    ASSERT_TRUE(socket.wait_for_received(1));
    for (const std::string& ignored : {
             std::string(R"({"type":"COOP_LOBBY_UPDATE","session_id":"other","player_count":9})"),
             std::string(R"({"type":"COOP_LOBBY_UPDATE","player_count":9})"),
             std::string(R"({"type":"COOP_HELLO","session_id":"sessws000001","player_count":9})"),
             std::string(R"({"type":"COOP_LOBBY_UPDATE","session_id":"sessws000001","player_count":"9"})"),
             std::string("not json"),
         })
        ASSERT_TRUE(socket.send_text(ignored));
    ASSERT_TRUE(socket.send_binary(update(R"("player_count":9)")));
    ASSERT_TRUE(socket.ping());
    // Players without "connected_players" keep the stored count.
    ASSERT_TRUE(socket.send_text(update(R"("player_count":3,"status":"SERVING","players":[{"name":"Guest","uuid":"u2"}])")));
    ASSERT_TRUE(eventually([&] { return !states().empty(); }));
    EXPECT_EQ(states().size(), 1u);
    const auto l = lobby();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->player_count, 3u);
    EXPECT_EQ(l->status, model::LobbyStatus::Serving);
    ASSERT_EQ(l->players.size(), 1u);  // the host is not removed by a list without it
    EXPECT_EQ(l->players[0].name, "Guest");
    EXPECT_EQ(l->connected_players, 1u);
    EXPECT_NE(states()[0].find(R"("player_count":3)"), std::string::npos);

    ASSERT_TRUE(socket.send_text(update(R"("connected_players":2)")));
    ASSERT_TRUE(eventually([&] { return states().size() == 2; }));
    EXPECT_EQ(lobby()->connected_players, 2u);
    EXPECT_FALSE(task_->is_finished());
}

TEST_F(LobbyWs, ClosedEndsTheLobbyWithoutAKick) {
    for (const char* status : {"closed", "CLOSED"}) {
        SCOPED_TRACE(status);
        window->clear();
        const auto before = socket.received().size();
        start(false);
        ASSERT_TRUE(socket.wait_for_received(before + 1));
        ASSERT_TRUE(socket.send_text(update(fmt::format(R"("status":"{}")", status))));
        ASSERT_TRUE(task_ended());
        EXPECT_FALSE(lobby());
        EXPECT_EQ(states(), std::vector<std::string>{"null"});
        EXPECT_TRUE(window->payloads("lobby:kicked").empty());
    }
}

TEST_F(LobbyWs, APlayerStaysWhileListedAndIsRemovedOtherwise) {
    struct Case {
        const char* players;
        bool stays;
    };
    const Case cases[] = {
        {R"([{"name":"x","uuid":"5B0E3A54-3D5C-4B8E-9A51-6A8F2C7D9E10"}])", true},
        {R"([{"name":"x","uuid":"5b0e3a543d5c4b8e9a516a8f2c7d9e10"}])", true},
        {R"([{"name":"fOLDuSER","uuid":""}])", true},
        {R"([{"name":"Other","uuid":"00000000-0000-0000-0000-000000000000"}])", false},
        {R"([])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.players);
        window->clear();
        const auto before = socket.received().size();
        start(false);
        ASSERT_TRUE(socket.wait_for_received(before + 1));
        ASSERT_TRUE(socket.send_text(update(fmt::format(R"("players":{})", c.players))));
        if (c.stays) {
            ASSERT_TRUE(eventually([&] { return !states().empty(); }));
            EXPECT_TRUE(lobby());
            EXPECT_TRUE(window->payloads("lobby:kicked").empty());
            block_on([]() -> boost::asio::awaitable<void> {
                auto coop = co_await COOP.lock();
                coop->lobby->stop_tasks();
                coop->lobby.reset();
            }());
        } else {
            ASSERT_TRUE(task_ended());
            EXPECT_FALSE(lobby());
            EXPECT_EQ(window->names(), (std::vector<std::string>{"lobby:kicked", "lobby:state"}));
            EXPECT_EQ(window->payloads("lobby:kicked"), std::vector<std::string>{"null"});
            EXPECT_EQ(states(), std::vector<std::string>{"null"});
        }
    }
}

TEST_F(LobbyWs, Close4403RemovesEvenTheHost) {
    testing::LogCapture logs;
    start(true);
    ASSERT_TRUE(socket.wait_for_received(1));
    ASSERT_TRUE(socket.close(4403));
    ASSERT_TRUE(task_ended());
    EXPECT_FALSE(lobby());
    EXPECT_EQ(window->names(), (std::vector<std::string>{"lobby:kicked", "lobby:state"}));
    EXPECT_EQ(states(), std::vector<std::string>{"null"});
    EXPECT_EQ(logs.matching("coop: removed from the lobby by the host").size(), 1u);
}

TEST_F(LobbyWs, ACloseLeadsToAResyncAndANewConnection) {
    coop.route("/lobbies/sessws000001",
               Reply::json(lobby_info_json(kSession, "serving", 4, R"([])", 6)));
    start(true);
    ASSERT_TRUE(socket.wait_for_received(1));
    ASSERT_TRUE(socket.close(1000));
    ASSERT_TRUE(socket.wait_for_accepted(2));
    const auto fetches = coop.requests("/lobbies/sessws000001");
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].method, "GET");
    EXPECT_EQ(fetches[0].header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_LT(fetches[0].received, socket.upgrades().at(1).received);
    // After the resync the new connection subscribes again.
    ASSERT_TRUE(eventually([&] {
        const auto r = socket.received();
        return std::count_if(r.begin(), r.end(), [](const auto& m) { return m.data.find("COOP_SUBSCRIBE") != std::string::npos; }) == 2;
    }));
    const auto l = lobby();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->status, model::LobbyStatus::Serving);
    EXPECT_EQ(l->player_count, 4u);
    EXPECT_EQ(l->max_players, 6u);
    EXPECT_EQ(l->players.size(), 1u);  // an empty fetched list keeps the stored one
    EXPECT_EQ(states().size(), 1u);
}

TEST_F(LobbyWs, AResyncThatFindsNoLobbyEndsIt) {
    coop.route("/lobbies/sessws000001", Reply::status(404));
    start(false);
    ASSERT_TRUE(socket.wait_for_received(1));
    ASSERT_TRUE(socket.drop());
    ASSERT_TRUE(eventually([&] { return !lobby(); }));
    EXPECT_TRUE(window->payloads("lobby:kicked").empty());
    // The task connects once more and stops at the first update.
    ASSERT_TRUE(socket.wait_for_received(2));
    ASSERT_TRUE(socket.send_text(update(R"("player_count":2)")));
    EXPECT_TRUE(task_ended());
    EXPECT_EQ(states(), std::vector<std::string>{"null"});
}

TEST_F(LobbyWs, ConnectFailuresDoubleTheWaitAndADropResetsIt) {
    // Longer than elsewhere, so that a loaded machine's resync and reconnect
    // stay well inside the bound that tells a reset wait from a doubled one.
    constexpr std::chrono::milliseconds kUnit{250};
    ws::TEST_set_timings({kUnit, 30s});
    coop.route("/lobbies/sessws000001", Reply::json(lobby_info_json(kSession, "waiting", 1, "[]")));
    socket.answer_next({Answer::refuse(503), Answer::refuse(503), Answer::refuse(503)});
    testing::LogCapture logs;
    start(true);
    ASSERT_TRUE(socket.wait_for_accepted(1));
    // Dropped only once the client knows its subscription went out: a drop
    // that overtakes the write's completion is a failed attempt, which doubles.
    ASSERT_TRUE(eventually([&] { return !logs.matching("coop: subscribed to lobby updates").empty(); }));
    ASSERT_TRUE(socket.drop());
    ASSERT_TRUE(socket.wait_for_accepted(2));
    const auto u = socket.upgrades();
    ASSERT_EQ(u.size(), 5u);
    EXPECT_GE(u[1].received - u[0].received, 2 * kUnit);
    EXPECT_GE(u[2].received - u[1].received, 4 * kUnit);
    EXPECT_GE(u[3].received - u[2].received, 8 * kUnit);
    // After the drop the wait is back to one unit, not the 16 that would come next.
    EXPECT_GE(u[4].received - u[3].received, kUnit);
    EXPECT_LT(u[4].received - u[3].received, 16 * kUnit);
    EXPECT_EQ(coop.requests("/lobbies/sessws000001").size(), 4u);  // one resync before each new attempt
}

TEST_F(LobbyWs, JitterIsTheWallClocksMillisecondsModulo400) {
    using std::chrono::system_clock;
    const struct {
        system_clock::duration since_epoch;
        std::chrono::milliseconds jitter;
    } cases[] = {
        {0ms, 0ms}, {399ms, 399ms}, {400ms, 0ms}, {999ms, 199ms}, {12'345'678'250ms, 250ms}, {-5ms, 0ms},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ws::jitter(system_clock::time_point(c.since_epoch)), c.jitter) << c.since_epoch.count();
}

TEST_F(LobbyWs, TheUrlComesFromTheBackendOrigin) {
    const struct {
        const char* origin;
        const char* url;
    } cases[] = {
        {"https://api.example.com", "wss://api.example.com/api/v1/coop/connect"},
        {"https://api.example.com:8443", "wss://api.example.com:8443/api/v1/coop/connect"},
        {"http://127.0.0.1:9000", "ws://127.0.0.1:9000/api/v1/coop/connect"},
        {"http://localhost:9000", "ws://localhost:9000/api/v1/coop/connect"},
        // Never the bearer in clear text to another host.
        {"http://api.example.com", "wss://api.example.com/api/v1/coop/connect"},
    };
    for (const auto& c : cases) {
        config::origins::replace("backend", c.origin);
        EXPECT_EQ(ws::connect_url(), c.url);
    }
}

TEST_F(LobbyWs, SubscribesOverTls) {
    WsServer secure(WsServer::Tls::On);
    config::origins::replace("backend", fmt::format("https://localhost:{}", secure.port()));
    util::http::HTTP_CLIENT.replace(net::ClientBuilder().ca_file(secure.ca_file()).build());
    start(false);
    ASSERT_TRUE(secure.wait_for_received(1));
    EXPECT_NE(secure.received()[0].data.find("COOP_SUBSCRIBE"), std::string::npos);
    EXPECT_EQ(secure.upgrades()[0].header("Authorization"), std::string("Bearer ") + kToken);
    ASSERT_TRUE(secure.send_text(update(R"("status":"closed")")));
    ASSERT_TRUE(task_ended());
    EXPECT_EQ(states(), std::vector<std::string>{"null"});
}

TEST_F(LobbyWs, ConnectsThroughTheProxy) {
    testing::http::FakeProxy proxy({{"fold", "s3cret"}});
    util::http::HTTP_CLIENT.replace(
        net::ClientBuilder().proxy(net::Proxy::parse(proxy.url()).basic_auth("fold", "s3cret")).build());
    start(true);
    ASSERT_TRUE(socket.wait_for_received(1));
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(seen[0].target, fmt::format("127.0.0.1:{}", coop.server.port()));
    EXPECT_TRUE(seen[0].admitted);
}

}  // namespace
}  // namespace wrenfold::coop
