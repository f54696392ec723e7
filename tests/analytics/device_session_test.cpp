/*
 * Runs the device connection against a local WebSocket fake. The fixture replaces process-wide
 * state (machine files, hardware-id key, backend origin, silence limit) and puts those back
 * afterwards. A single session blocks the test until it ends, so a second thread plays the
 * server's part; it yields nothing after a server close and an error text otherwise. The loop
 * tests start connect_to_websocket, which runs on in the background, and follow it through the log
 * and the server's counters.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "analytics/hwid.hpp"
#include "analytics/system_source.hpp"
#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "support/eventually.hpp"
#include "support/http/environment.hpp"
#include "support/http/run.hpp"
#include "support/http/scripted_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/websocket/ws_server.hpp"

namespace wrenfold::analytics {
namespace {

using namespace std::chrono_literals;
using testing::websocket::Answer;
using testing::websocket::WsServer;

// The device connection against the WebSocket fake as the backend, on a
// machine whose id the test knows.
class DeviceSession : public ::testing::Test {
  protected:
    // The members exist before this body runs, so the server's port is known when the backend
    // origin is set.
    DeviceSession() {
        testing::write_file(machine / "proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\n\n");
        testing::write_file(machine / "etc/machine-id", "00112233445566778899aabbccddeeff\n");
        // Takes the temporary directory as the file system root, so the id comes from the two
        // files above and not from the real machine.
        replace_system_source({machine.path(), sysinfo::file_system_space});
        hwid::replace_key("qwertyuiopas");
        config::origins::replace("backend", fmt::format("http://127.0.0.1:{}", server.port()));
        config::common_config::COMMON_CONFIG->lock()->enable_telemetry = true;
    }
    // This body runs before the members are destroyed, so the system source no longer points into
    // the temporary directory when that goes away.
    ~DeviceSession() override {
        replace_silence_limit(kSilenceLimit);
        replace_system_source({});
        hwid::replace_key(std::nullopt);
        config::origins::reset();
    }

    // Drives one session to its end on the calling thread. Nothing means the server closed it;
    // otherwise the text says why it failed.
    std::optional<std::string> session() { return testing::http::run(AnalyticsManager::run_websocket_session()); }

    testing::http::NetworkReset network;
    testing::TempDir machine{"machine"};
    WsServer server;
    testing::LogCapture logs;
};

TEST_F(DeviceSession, TheDeviceHeaderGoesWithTheUpgradeAndAServerCloseIsANormalEnd) {
    // session() returns only once the connection ends, so the close has to come from another
    // thread, and only after the upgrade was accepted.
    std::thread closer([&] {
        if (server.wait_for_accepted(1)) server.close(1000);
    });
    EXPECT_EQ(session(), std::nullopt);
    closer.join();
    const auto upgrades = server.upgrades();
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0].path, std::string(kDevicePath));
    // The expected value is built from the same replaced files and key that the session used.
    EXPECT_EQ(upgrades[0].header("X-Launcher-HWID"), hwid::build_hwid());
    EXPECT_TRUE(server.received().empty());  // the launcher sends nothing
    EXPECT_TRUE(logs.matching("connecting without a device id").empty());
}

TEST_F(DeviceSession, WithoutAHardwareIdTheUpgradeGoesWithoutTheHeader) {
    // Without a key the id cannot be built. The session must still connect, leaving out the header
    // and warning once.
    hwid::replace_key(std::nullopt);
    std::thread closer([&] {
        if (server.wait_for_accepted(1)) server.close(1000);
    });
    EXPECT_EQ(session(), std::nullopt);
    closer.join();
    ASSERT_EQ(server.upgrades().size(), 1u);
    EXPECT_EQ(server.upgrades()[0].header("X-Launcher-HWID"), std::nullopt);
    const auto warned = logs.matching(", connecting without a device id");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].message,
              "analytics: failed to build HWID: no hardware-id key in this build, connecting without a device id");
}

TEST_F(DeviceSession, ASilentServerEndsTheSessionAndMessagesKeepItOpen) {
    replace_silence_limit(1s);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(session(), "websocket silent for 1s, reconnecting");
    // The lower bound shows that the session waited out the limit and did not fail early with the
    // same text.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);

    // Every message, of any kind, starts the wait again: the server talks
    // for longer than the limit, each text and ping as soon as the client
    // has answered the last ping.
    std::thread talker([&] {
        // The server counts connections over the whole test: the silent session was the first, so
        // this one is the second.
        if (!server.wait_for_accepted(2)) return;
        const auto opened = std::chrono::steady_clock::now();
        // Taken before the first ping, so each round waits for exactly one more answer than the
        // last.
        std::size_t answers = server.received().size();
        // 1500 ms is beyond the 1 s limit. If messages did not restart the wait, the session would
        // end at about 1 s with the silence text instead of nothing.
        while (std::chrono::steady_clock::now() - opened < 1500ms) {
            if (!server.send_text("tick") || !server.ping("p") || !server.wait_for_received(++answers)) return;
        }
        server.close(1001);
    });
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(session(), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - t1, 1500ms);
    talker.join();
}

TEST_F(DeviceSession, RefusedUpgradesAndUnreachableHostsAreTheirOwnErrors) {
    server.answer(Answer::refuse(403));
    const auto refused = session();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->starts_with("websocket upgrade failed: ")) << *refused;

    // Relies on nothing listening on this loopback port, so the failure comes at the connect step
    // and not at the upgrade as above.
    config::origins::replace("backend", "http://127.0.0.1:9");
    const auto unreachable = session();
    ASSERT_TRUE(unreachable);
    EXPECT_TRUE(unreachable->starts_with("websocket connect failed: ")) << *unreachable;
}

TEST_F(DeviceSession, TheLoopReconnectsAfterAClosedSessionAndStopsWhenTelemetryIsOff) {
    std::thread closer([&] {
        if (!server.wait_for_accepted(1)) return;
        server.close(1000);
        // Switched off during the wait: the loop ends before a third session.
        if (!server.wait_for_accepted(2)) return;
        // Set before the close, so the loop cannot get past the second session and still find
        // telemetry on.
        config::common_config::COMMON_CONFIG->lock()->enable_telemetry = false;
        server.close(1000);
    });
    AnalyticsManager::connect_to_websocket();
    // Returns while the loop goes on. Both sessions are short, so the base waits grow from 2 s to
    // 4 s.
    ASSERT_TRUE(server.wait_for_accepted(2));
    closer.join();
    ASSERT_TRUE(server.wait_for_ended(2));
    // The loop ends after its next wait (4 s and the jitter) instead of
    // making a third session.
    EXPECT_TRUE(wrenfold::testing::eventually([&] {
        return logs.matching("analytics: telemetry is off, the device connection ends").size() == 1;
    }));
    // Read after the loop has logged its end, so a late third upgrade could not be missed.
    EXPECT_EQ(server.upgrades().size(), 2u);
    EXPECT_EQ(logs.matching("analytics: websocket closed by server").size(), 2u);
}

// Uses no fixture, so it sets the backend origin itself and resets it at the end.
TEST(DeviceLoop, TelemetryOffOrNoBackendMakesNoConnection) {
    testing::LogCapture logs;
    testing::http::ScriptedServer server;
    config::origins::replace("backend", std::nullopt);
    AnalyticsManager::connect_to_websocket();
    // Checked without waiting: a missing backend is reported before connect_to_websocket returns.
    EXPECT_EQ(logs.matching("analytics: no backend host in this build").size(), 1u);

    config::origins::replace("backend", server.origin());
    config::common_config::COMMON_CONFIG->lock()->enable_telemetry = false;
    AnalyticsManager::connect_to_websocket();
    // The loop says it ends only after it has decided against a session.
    EXPECT_TRUE(wrenfold::testing::eventually(
        [&] { return logs.matching("analytics: telemetry is off, the device connection ends").size() == 1; }));
    EXPECT_EQ(server.connections(), 0u);
    config::origins::reset();
}

}  // namespace
}  // namespace wrenfold::analytics
