/*
 * Checks the way from a line of game output to a running tunnel, without starting a game. A table
 * exercises parse_lan_port alone; the fixture tests then put a lobby into the global COOP and call
 * on_lan_port_detected themselves. Detection stores the port in the lobby and starts a tunnel task
 * and a watchdog task there, which the tests read back under the COOP lock and compare with the
 * events sent to the recording window. The timings are globals, shortened before a lobby exists
 * and restored after its tasks are told to stop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "coop/lan_port.hpp"
#include "coop/lobby.hpp"
#include "coop/tunnel.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "support/eventually.hpp"
#include "support/recording_window.hpp"

namespace wrenfold::coop {
namespace {

using testing::eventually;

using namespace std::chrono_literals;
using wrenfold::runtime::testing::block_on;

// A line yields a port only if a log record prefix opens it, the announcement follows directly,
// and the digits run to its end. Values outside 1 to 65535 give nullopt and must not wrap: 70000
// cut to 16 bits would pass for port 4464. Non-ASCII digits and a doubled space are refused too.
TEST(LanPort, CountsOnlyTheGamesOwnAnnouncementRecord) {
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases{
        // vanilla, Forge and Fabric record prefixes
        {"[12:34:56] [Server thread/INFO]: Started serving on 25565", 25565},
        {"[16Dec2026 01:02:03.456] [Server thread/INFO] [net.minecraft.client.server.IntegratedServer/]: "
         "Started serving on 41234",
         41234},
        {"[12:34:56] [Server thread/INFO] [minecraft/IntegratedServer]: Published LAN server on port 41235", 41235},
        {"[12:34:56] [Server thread/INFO] (Minecraft) Started serving on 41236", 41236},
        {"[12:34:56] [Render thread/INFO]: Published LAN server on port 65535", 65535},
        // chat, on either side, never counts
        {"[12:34:56] [Render thread/INFO]: [CHAT] Started serving on 1234", std::nullopt},
        {"[12:34:56] [Server thread/INFO]: <bob> Started serving on 1234", std::nullopt},
        {"[12:34:56] [Server thread/INFO]: <bob> [x] [y]: Started serving on 1234", std::nullopt},
        // the record starts the line and the digits end it
        {"Started serving on 25565", std::nullopt},
        {"x [12:34:56] [Server thread/INFO]: Started serving on 25565", std::nullopt},
        {"[12:34:56] [Server thread/INFO]: Started serving on 25565 now", std::nullopt},
        {"[12:34:56] [Server thread/INFO]: Started serving on 123456", std::nullopt},
        // ports that cannot be relayed, and near misses
        {"[12:34:56] [Server thread/INFO]: Started serving on 0", std::nullopt},
        {"[12:34:56] [Server thread/INFO]: Started serving on 70000", std::nullopt},
        {"[12:34:56] [Server thread/INFO]: Started serving on  25565", std::nullopt},
        {"[12:34:56] [Server thread/INFO]: Started serving on port 25565", std::nullopt},
        {"[12:34:56] [Server thread/INFO]: Started serving on \u0662\u0665", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, port] : cases) EXPECT_EQ(parse_lan_port(line), port) << line;
}

// The hosted lobby "sess" of installation "inst", its tunnel pointed at a
// relay address that refuses at once (no token leaves the machine).
class LanDetection : public runtime::testing::RuntimeFixture {
  protected:
    // Saves both timing globals before changing them, as they outlive the test. Retries 20 to 40
    // ms apart keep the tunnel task busy against a relay it cannot reach.
    void SetUp() override {
        RuntimeFixture::SetUp();
        saved_watchdog_ = LAN_WATCHDOG_TIMING;
        saved_tunnel_ = tunnel::TUNNEL_TIMING;
        LAN_WATCHDOG_TIMING = {.interval = 50ms, .probe_timeout = 2s, .failures = 3};
        tunnel::TUNNEL_TIMING.first_retry = 20ms;
        tunnel::TUNNEL_TIMING.max_retry = 40ms;
    }
    void TearDown() override {
        // Runs before the base TearDown because taking the COOP lock needs the runtime.
        block_on([]() -> awaitable<void> {
            auto coop = co_await COOP.lock();
            if (coop->lobby) {
                coop->lobby->stop_tasks();
                if (coop->lobby->lan_watchdog_task) coop->lobby->lan_watchdog_task->abort();
            }
            coop->lobby.reset();
        }());
        LAN_WATCHDOG_TIMING = saved_watchdog_;
        tunnel::TUNNEL_TIMING = saved_tunnel_;
        RuntimeFixture::TearDown();
    }

    // Replaces whatever lobby is active, so a test may call it twice. With false it makes a joined
    // lobby, which has no host token or relay address. Names under .invalid are reserved and do
    // not resolve.
    void host(bool hosted = true) {
        block_on([hosted]() -> awaitable<void> {
            auto coop = co_await COOP.lock();
            ActiveLobby lobby;
            lobby.role = hosted ? CoopRole::hosting("TOKEN", "wss://elsewhere.invalid/tunnel") : CoopRole::player();
            lobby.session_id = "sess";
            lobby.installation_id = "inst";
            coop->lobby = std::move(lobby);
        }());
    }

    // Runs read on the active lobby while the COOP lock is held and hands back its result. A lobby
    // must exist. Copy out what is needed later, since tasks may change the lobby once the lock is
    // released.
    template <class F>
    auto with_lobby(F read) {
        return block_on([&]() -> awaitable<decltype(read(std::declval<ActiveLobby&>()))> {
            auto coop = co_await COOP.lock();
            co_return read(*coop->lobby);
        }());
    }

    testing::ScopedRecordingWindow window;

  private:
    LanWatchdogTiming saved_watchdog_;
    tunnel::TunnelTiming saved_tunnel_;
};

TEST_F(LanDetection, ADetectedPortStartsTunnelAndWatchdogAndAgainReplacesThem) {
    host();
    block_on(on_lan_port_detected("inst", 4444));
    // The tunnel itself may have published since (its relay refuses).
    EXPECT_EQ(window->payloads("lobby:tunnel_state").at(0), R"({"state":"connecting"})");
    // Index 1 is fixed because detection sends the tunnel state first and the lobby state right
    // after it.
    EXPECT_EQ(window->names().at(1), "lobby:state");
    // The handles are copied, so the first pair of tasks can still be watched after the second
    // detection has put new ones in the lobby.
    const auto [tunnel, watchdog] = with_lobby([](ActiveLobby& l) {
        EXPECT_EQ(l.lan_port, 4444);
        return std::pair{*l.tunnel_task, *l.lan_watchdog_task};
    });
    block_on(on_lan_port_detected("inst", 5555));
    // Waits instead of checking at once, as a replaced task may end shortly after the call
    // returns.
    EXPECT_TRUE(eventually([&] { return tunnel.is_finished() && watchdog.is_finished(); }));
    with_lobby([](ActiveLobby& l) {
        EXPECT_EQ(l.lan_port, 5555);
        EXPECT_FALSE(l.tunnel_task->is_finished());
        EXPECT_FALSE(l.lan_watchdog_task->is_finished());
        return 0;
    });
}

// Two lobbies that must not react: a joined one with the matching installation, then a hosted one
// asked about a different installation.
TEST_F(LanDetection, IgnoresJoinedLobbiesAndOtherInstallations) {
    host(false);
    block_on(on_lan_port_detected("inst", 4444));
    host();
    block_on(on_lan_port_detected("other", 4444));
    EXPECT_TRUE(window->events().empty());
    with_lobby([](ActiveLobby& l) {
        EXPECT_FALSE(l.lan_port);
        EXPECT_FALSE(l.tunnel_task);
        return 0;
    });
}

TEST_F(LanDetection, WatchdogKeepsAnAnsweringWorldAndStopsTheTunnelAfterThreeFailedProbes) {
    // The world answers every probe and counts them.
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, which local_endpoint then reports.
    boost::asio::ip::tcp::acceptor listener(io,
                                            boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const auto port = listener.local_endpoint().port();
    std::atomic<unsigned> probes{0};
    // Accepts one connection, counts it and arms the next accept. Being accepted is all the answer
    // a probe gets: the unnamed socket closes when the handler returns. A std::function is used so
    // that the lambda can call itself by name.
    std::function<void()> answer = [&] {
        listener.async_accept([&](boost::system::error_code ec, boost::asio::ip::tcp::socket) {
            // Closing the listener completes the pending accept with an error. Not arming another
            // leaves io without work, so run() returns and the thread can be joined.
            if (ec) return;
            ++probes;
            answer();
        });
    };
    // Must come before the thread starts, because run() returns at once when there is nothing to
    // wait for.
    answer();
    std::thread world([&] { io.run(); });
    host();
    block_on(on_lan_port_detected("inst", port));
    // Probes keep succeeding while the world listens: more of them than the
    // failures that would stop the tunnel.
    EXPECT_TRUE(eventually([&] { return probes.load() >= LAN_WATCHDOG_TIMING.failures + 2; }));
    with_lobby([&](ActiveLobby& l) {
        EXPECT_EQ(l.lan_port, port);
        return 0;
    });
    // The close is posted to the thread that runs io, as an acceptor must not be used from two
    // threads at once.
    boost::asio::post(io, [&] { listener.close(); });
    world.join();
    ASSERT_TRUE(eventually([&] {
        const auto states = window->payloads("lobby:tunnel_state");
        return !states.empty() && states.back() == R"({"state":"disconnected"})";
    }));
    // Giving up clears the port and both handles, the watchdog's own included, so a later
    // detection starts from nothing.
    with_lobby([](ActiveLobby& l) {
        EXPECT_FALSE(l.lan_port);
        EXPECT_FALSE(l.tunnel_task);
        EXPECT_FALSE(l.lan_watchdog_task);
        return 0;
    });
}

TEST_F(LanDetection, WatchdogOfAClosedLobbyEndsQuietly) {
    host();
    block_on(on_lan_port_detected("inst", 1));
    // Copied before the lobby is destroyed, since the lobby's own handle goes with it.
    const auto watchdog = with_lobby([](ActiveLobby& l) { return *l.lan_watchdog_task; });
    window->clear();
    // Stopping and dropping happen under one lock, so the watchdog cannot see a lobby that is only
    // half closed.
    block_on([]() -> awaitable<void> {
        auto coop = co_await COOP.lock();
        coop->lobby->stop_tasks();
        coop->lobby.reset();
    }());
    EXPECT_TRUE(eventually([&] { return watchdog.is_finished(); }));
    // A watchdog that finds its lobby gone must not announce a disconnect.
    EXPECT_TRUE(window->payloads("lobby:tunnel_state").empty());
}

}  // namespace
}  // namespace wrenfold::coop
