// LAN detection under the real Java 17 with the scripted fake game: only the
// game's own announcement on standard output starts the tunnel, and the
// watchdog stops it once the world stops answering.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/origins.hpp"
#include "coop/lan_port.hpp"
#include "coop/lobby.hpp"
#include "coop/tunnel.hpp"
#include "game/bootstrap/client_bootstrap.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "support/coop/echo_world.hpp"
#include "support/coop/node_relay.hpp"
#include "support/eventually.hpp"
#include "support/fake_game/fake_game.hpp"
#include "support/recording_window.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::coop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::coop::EchoWorld;
using testing::coop::NodeRelay;
using wrenfold::runtime::testing::block_on;

constexpr const char* kInstallation = "inst-lan";
constexpr const char* kSession = "sesslangame1";
constexpr const char* kToken = "HOSTTOKEN-lan-game";

using testing::eventually;

// Builds a launch of the real java whose main class, ScriptedGame, takes the script lines as
// program arguments. The command is kept in two shapes: command_line begins with the executable,
// while command holds it apart from its arguments.
game::bootstrap::ClientBootstrap scripted(const std::vector<std::string>& script) {
    const std::string java = "/usr/bin/java";
    game::bootstrap::ClientBootstrap b;
    b.java_path = java;
    b.working_dir = fs::temp_directory_path().string();
    b.command_line = {java, "-Xshare:auto", "-cp", testing::fake_game::jar().string(), "ScriptedGame"};
    b.command_line.insert(b.command_line.end(), script.begin(), script.end());
    b.command.program = java;
    // Skips element 0, because program already names java. Left in, the path would reach java as
    // its first argument and be taken for the main class.
    b.command.args.assign(b.command_line.begin() + 1, b.command_line.end());
    b.command.working_dir = b.working_dir;
    return b;
}

class LanGame : public runtime::testing::RuntimeFixture {
  protected:
    void SetUp() override {
        // Skips before the base SetUp, so a machine without the peers gets a skip with a hint and
        // not a failure.
        if (!NodeRelay::installed())
            GTEST_SKIP() << "the test peers are not installed: run scripts/setup.sh (npm ci in tests/support/node)";
        RuntimeFixture::SetUp();
        config::origins::replace("backend", "http://127.0.0.1:1");
        saved_ = LAN_WATCHDOG_TIMING;
        // With probes 100 ms apart and three failures needed, a world that refuses connections is
        // given up within a few hundred milliseconds, so the test can wait for it.
        LAN_WATCHDOG_TIMING = {.interval = 100ms, .probe_timeout = 2s, .failures = 3};
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after SetUp has skipped, and on that path the base SetUp
        // never ran, hence the check before block_on.
        if (runtime::is_running()) {
            block_on([]() -> awaitable<void> {
                auto coop = co_await COOP.lock();
                if (coop->lobby) {
                    coop->lobby->stop_tasks();
                    // The watchdog is aborted through its own handle, so it does not linger until
                    // it notices that the lobby is gone.
                    if (coop->lobby->lan_watchdog_task) coop->lobby->lan_watchdog_task->abort();
                }
                coop->lobby.reset();
            }());
        }
        LAN_WATCHDOG_TIMING = saved_;
        config::origins::reset();
        RuntimeFixture::TearDown();
    }

    // Puts a hosting lobby straight into COOP without a create request. Session and token must
    // equal those given to NodeRelay, and the installation id must equal the one passed to launch,
    // or detection would not reach this lobby.
    void host_lobby(std::uint16_t ws_port) {
        block_on([ws_port]() -> awaitable<void> {
            auto coop = co_await COOP.lock();
            ActiveLobby lobby;
            lobby.role = CoopRole::hosting(kToken, fmt::format("ws://127.0.0.1:{}/tunnel/{}", ws_port, kSession));
            lobby.session_id = kSession;
            lobby.installation_id = kInstallation;
            coop->lobby = std::move(lobby);
        }());
    }

    // Needs an active lobby, since it dereferences coop->lobby unchecked.
    std::optional<std::uint16_t> lan_port() {
        return block_on([]() -> awaitable<std::optional<std::uint16_t>> {
            auto coop = co_await COOP.lock();
            co_return coop->lobby->lan_port;
        }());
    }

    // Payloads are JSON strings, so each is decoded first. The whole line must match, without the
    // out: or err: prefix of the script.
    bool game_printed(const std::string& line) const {
        for (const auto& p : window->payloads("game:log"))
            if (json::from_text<std::string>(p) == line) return true;
        return false;
    }

    testing::ScopedRecordingWindow window;
    LanWatchdogTiming saved_;
};

TEST_F(LanGame, OnlyTheAnnouncementOnStandardOutputStartsTheTunnel) {
    EchoWorld world;
    NodeRelay relay({"ws", "--session", kSession, "--token", kToken});
    host_lobby(relay.port("ws_port"));
    testing::TempDir dir("lan-game");
    const auto go = dir / "go";
    const auto port = std::to_string(world.port());
    // The first three lines are decoys: the right text on the wrong stream, a chat line, and port
    // 0. The final sleep keeps the process alive, so the later disconnect comes from the watchdog
    // and not from the game exiting.
    auto game = scripted({
        "err:[12:00:00] [Server thread/INFO]: Started serving on " + port,
        "out:[12:00:01] [Render thread/INFO]: [CHAT] Started serving on " + port,
        "out:[12:00:02] [Server thread/INFO]: Started serving on 0",
        "err:nothing yet on stderr",
        "out:nothing yet",
        "wait-file:" + go.string(),
        "out:[12:00:03] [Server thread/INFO]: Started serving on " + port,
        "sleep:120000",
    });
    game.launch(kInstallation);

    // Each stream has read and weighed every line before its last one.
    ASSERT_TRUE(eventually([&] { return game_printed("nothing yet") && game_printed("nothing yet on stderr"); }));
    EXPECT_FALSE(lan_port());
    EXPECT_TRUE(window->payloads("lobby:tunnel_state").empty());

    // The temporary stream closes at the end of the statement, so the file exists and the script
    // moves on to the real announcement.
    std::ofstream(go).put('\n');
    ASSERT_TRUE(eventually([&] {
        const auto states = window->payloads("lobby:tunnel_state");
        return states.size() >= 2;
    }));
    const auto states = window->payloads("lobby:tunnel_state");
    EXPECT_EQ(states[0], R"({"state":"connecting"})");
    EXPECT_EQ(states[1], R"({"state":"connected","players":0})");
    EXPECT_EQ(lan_port(), world.port());

    // The world goes away: three failed probes stop the tunnel.
    world.stop();
    // back() has an element to return here, as at least two states were seen above.
    EXPECT_TRUE(eventually([&] { return window->payloads("lobby:tunnel_state").back() == R"({"state":"disconnected"})"; }));
    EXPECT_FALSE(lan_port());
    if (game.child) game.child->kill();
}

}  // namespace
}  // namespace wrenfold::coop
