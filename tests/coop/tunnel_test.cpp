// The host tunnel end to end against the Node relay fake over WebSocket: the
// auth, the Yamux session in the client role, player streams to a loopback
// echo world, control frames, failures and the reconnect loop.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "config/origins.hpp"
#include "coop/lobby.hpp"
#include "coop/tunnel.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "support/coop/echo_world.hpp"
#include "support/coop/node_relay.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/recording_window.hpp"

namespace wrenfold::coop::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::coop::EchoWorld;
using testing::coop::NodeRelay;
using wrenfold::runtime::testing::block_on;

// The same session and token go to the fake relay's command line and to the tunnel's
// configuration, so authentication succeeds unless a test asks the relay to refuse.
constexpr const char* kSession = "sesstunnel01";
constexpr const char* kToken = "HOSTTOKEN-tunnel-secret";

using testing::eventually;

// One player through the relay's player port: sends `bytes` patterned bytes
// and reads them back; true when every byte came back in order.
bool echoes(std::uint16_t port, std::size_t bytes, int seed) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    // Limits each blocking send and receive to 60 s, so a stuck tunnel makes the test fail instead
    // of hang.
    timeval bound{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    std::string out(bytes, '\0');
    // The seed shifts the pattern for each player: seed 0 starts 0, 31, 62 and seed 1 starts 1,
    // 32, 63. Bytes delivered to the wrong player therefore do not match.
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((i * 31 + seed) & 0xff);
    // Sends from a second thread while this one reads. The echo comes back during the transfer,
    // and with nobody reading it the buffers on the way could fill and stop both directions.
    std::thread writer([&] {
        for (std::size_t at = 0; at < bytes;) {
            // With MSG_NOSIGNAL a closed connection makes send return an error instead of raising
            // SIGPIPE, which would end the test process. A short send is normal, so the position
            // moves by what was taken.
            const auto n = ::send(fd, out.data() + at, std::min<std::size_t>(64 * 1024, bytes - at), MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    });
    std::string in;
    in.reserve(bytes);
    char buffer[64 * 1024];
    while (in.size() < bytes) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        in.append(buffer, static_cast<std::size_t>(n));
    }
    // The thread uses the descriptor and the locals by reference, so it is joined before the
    // socket is closed.
    writer.join();
    ::close(fd);
    return in == out;
}

class HostTunnel : public runtime::testing::RuntimeFixture {
  protected:
    void SetUp() override {
        if (!NodeRelay::installed())
            GTEST_SKIP() << "the test peers are not installed: run scripts/setup.sh (npm ci in tests/support/node)";
        RuntimeFixture::SetUp();
        // The relay fake lives on the backend's host.
        config::origins::replace("backend", "http://127.0.0.1:1");
        // Short pauses keep the reconnect loop quick; TearDown restores the defaults.
        TUNNEL_TIMING.first_retry = 20ms;
        TUNNEL_TIMING.max_retry = 40ms;
    }
    void TearDown() override {
        // GoogleTest calls TearDown after a skipped SetUp as well, and then this fixture has not
        // started the runtime that block_on needs.
        if (runtime::is_running()) {
            block_on([]() -> awaitable<void> {
                auto coop = co_await COOP.lock();
                // The lobby is global state. Its tasks are stopped before it is removed, and both
                // happen under one lock while the runtime still runs.
                if (coop->lobby) coop->lobby->stop_tasks();
                coop->lobby.reset();
            }());
        }
        TUNNEL_TIMING = {};
        config::origins::reset();
        RuntimeFixture::TearDown();
    }

    // Starts the fake and stores the two ports it reports. config() builds its URL from ws_port,
    // so a test that wants to reach the relay calls this first. The returned pointer owns the
    // relay: dropping it ends that relay's use, which lets one test start several in turn.
    std::unique_ptr<NodeRelay> start_relay(std::vector<std::string> extra = {}, const char* version = "7") {
        std::vector<std::string> args{"ws", "--session", kSession, "--token", kToken, "--yamux", version};
        args.insert(args.end(), extra.begin(), extra.end());
        auto relay = std::make_unique<NodeRelay>(std::move(args));
        ws_port = relay->port("ws_port");
        player_port = relay->port("player_port");
        return relay;
    }

    TunnelConfig config() const {
        return {fmt::format("ws://127.0.0.1:{}/tunnel/{}", ws_port, kSession), kSession, kToken, world.port()};
    }

    // The hosted lobby that wants the tunnel to the echo world.
    void host_lobby() {
        // Puts a lobby into the global state with the session, token and LAN port that config()
        // also uses. The tunnel's task looks there to decide whether it is still wanted.
        block_on([this]() -> awaitable<void> {
            auto coop = co_await COOP.lock();
            ActiveLobby lobby;
            lobby.role = CoopRole::hosting(kToken, config().tunnel_control_url);
            lobby.session_id = kSession;
            lobby.installation_id = "inst";
            lobby.lan_port = world.port();
            lobby.tunnel = model::TunnelState::connecting();
            coop->lobby = std::move(lobby);
        }());
    }

    std::string once() {
        // Runs a single attempt without the reconnect loop and returns the text it ended with. The
        // flag stays false, so the attempt has to end for a reason of its own.
        auto closed = std::make_shared<std::atomic<bool>>(false);
        return block_on(connect_once(config(), closed));
    }

    // Compares whole payload strings, so the key order and spacing of the published JSON count
    // too.
    bool saw_state(const std::string& json) const {
        for (const auto& p : window->payloads("lobby:tunnel_state"))
            if (p == json) return true;
        return false;
    }

    // Four players of 3 MB each through the whole tunnel, then a player count.
    void four_players_echo(const char* version) {
        auto relay = start_relay({}, version);
        host_lobby();
        auto task = spawn_tunnel(config());
        // Players connect once the tunnel is reported as up; before that the relay has no host
        // session to carry their streams.
        ASSERT_TRUE(eventually([&] { return saw_state(R"({"state":"connected","players":0})"); }));
        std::vector<std::thread> players;
        std::atomic<int> intact = 0;
        for (int i = 0; i < 4; ++i)
            players.emplace_back([&, i] { intact += echoes(player_port, 3'000'000, i) ? 1 : 0; });
        for (auto& p : players) p.join();
        EXPECT_EQ(intact.load(), 4);
        // A control frame from the relay, not the number of open connections, sets the published
        // count: it says 3 although four players took part.
        relay->command("players 3");
        EXPECT_TRUE(eventually([&] { return saw_state(R"({"state":"connected","players":3})"); }));
        // The tunnel would otherwise go on running, and reconnect, after the relay is destroyed at
        // the end of this function.
        task.abort();
    }

    EchoWorld world;
    testing::ScopedRecordingWindow window;
    std::uint16_t ws_port = 0;
    std::uint16_t player_port = 0;
};

TEST_F(HostTunnel, AuthFailuresEndTheAttemptWithTheirTexts) {
    {
        auto relay = start_relay({"--refuse", "no such lobby"});
        EXPECT_EQ(once(), "auth rejected: no such lobby");
    }
    {
        auto relay = start_relay({"--refuse", ""});
        EXPECT_EQ(once(), "auth rejected: error");
    }
    {
        auto relay = start_relay({"--ping-first"});
        // The first message after the auth must be a text reply; a Yamux frame or ping that comes
        // before it ends the attempt.
        EXPECT_EQ(once(), "unexpected non-text auth reply");
    }
    {
        auto relay = start_relay({"--close-on-auth"});
        // The relay drops the connection as soon as the auth arrives, so the drop can reach the
        // client before its own write completes, while it waits for the reply, or after.
        const auto text = once();
        EXPECT_TRUE(text == "connection closed during auth" || text.rfind("auth reply: ", 0) == 0 ||
                    text.rfind("auth send: ", 0) == 0)
            << text;
    }
    {
        // Shortened for this last block alone, so the relays above have the normal time to answer.
        TUNNEL_TIMING.reply_timeout = 300ms;
        auto relay = start_relay({"--no-reply"});
        EXPECT_EQ(once(), "auth reply: timed out");
    }
}

TEST_F(HostTunnel, TheTokenGoesToNoOtherHost) {
    auto relay = start_relay();
    auto c = config();
    // Same port and still a loopback address, but not the backend's 127.0.0.1. The relay's port is
    // used so that the host is what differs from a URL that would connect.
    c.tunnel_control_url = fmt::format("ws://127.0.0.2:{}/tunnel/{}", ws_port, kSession);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(block_on(connect_once(c, closed)), "connect: refused tunnel URL 127.0.0.2");
    c.tunnel_control_url = "wss://relay.elsewhere.example/tunnel/x";
    EXPECT_EQ(block_on(connect_once(c, closed)), "connect: refused tunnel URL relay.elsewhere.example");
}

TEST_F(HostTunnel, ASilentRelayEndsTheSession) {
    // Pings go out every 100 ms, so about ten remain unanswered before the 1 s limit ends the
    // session. The limit itself appears in the text.
    TUNNEL_TIMING.ping_interval = 100ms;
    TUNNEL_TIMING.silence_limit = 1s;
    auto relay = start_relay({"--silent"});
    EXPECT_EQ(once(), "yamux: no data from tunnel server for 1s");
}

TEST_F(HostTunnel, AnUnwantedTunnelEndsWithoutPublishing) {
    // The lobby of this session, whose game has exited (no LAN port): it
    // would show a "reconnecting" state, but the first failed attempt ends
    // the task instead.
    host_lobby();
    block_on([]() -> awaitable<void> {
        auto coop = co_await COOP.lock();
        // Keeps the lobby and its session but takes away the port, so the task finds its own lobby
        // and still is not wanted.
        coop->lobby->lan_port.reset();
    }());
    auto c = config();
    // A refused URL makes the first attempt fail without any network traffic, so no relay is
    // needed here.
    c.tunnel_control_url = "wss://relay.elsewhere.example/tunnel/x";
    const auto task = spawn_tunnel(c);
    // Waits for the task to end by itself. The abort after it matters only if this check fails.
    EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
    task.abort();
    EXPECT_TRUE(window->payloads("lobby:tunnel_state").empty());
}

TEST_F(HostTunnel, FourPlayersEchoThroughTheTunnelOnRelayVersion7) {
    four_players_echo("7");
}

TEST_F(HostTunnel, FourPlayersEchoThroughTheTunnelOnRelayVersion8) {
    four_players_echo("8");
}

TEST_F(HostTunnel, ASessionClosedByTheRelayIsNeverReconnected) {
    auto relay = start_relay();
    host_lobby();
    auto task = spawn_tunnel(config());
    ASSERT_TRUE(eventually([&] { return saw_state(R"({"state":"connected","players":0})"); }));
    relay->command("session_closed");
    ASSERT_TRUE(eventually([&] { return saw_state(R"({"state":"failed","reason":"session_closed"})"); }));
    // The tunnel's task ends after that state: nothing can reconnect.
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
    // Looks at the last payload as well: the failed state must not be followed by another one once
    // the task is over.
    EXPECT_EQ(window->payloads("lobby:tunnel_state").back(), R"({"state":"failed","reason":"session_closed"})");
    EXPECT_FALSE(saw_state(R"({"state":"failed","reason":"reconnecting"})"));
}

}  // namespace
}  // namespace wrenfold::coop::tunnel
