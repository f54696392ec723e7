/*
 * Runs the launcher's start event end to end against a scripted local server and a made-up Linux
 * file tree, then checks the posted JSON, the log and the startup timeline. FakeMachine writes the
 * proc, sys and etc files and points the system source at them; StartEvent directs the backend and
 * the IP lookup to one server, so its request list shows the traffic of both. A test changes a
 * file, a setting, an origin or a reply and then calls send(), because the facts are read at that
 * moment. The last two tests call the helper functions directly, without the fixture.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "analytics/hwid.hpp"
#include "analytics/launcher_start_event.hpp"
#include "analytics/os.hpp"
#include "analytics/system_source.hpp"
#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "platform/digest/digest.hpp"
#include "startup_timing/startup_timing.hpp"
#include "support/http/environment.hpp"
#include "support/http/run.hpp"
#include "support/http/scripted_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::analytics {
namespace {

using testing::TempDir;
using testing::write_file;
using testing::http::Reply;
using testing::http::ScriptedServer;

// Inputs are built in bytes from this while the report carries MiB: 8 * kGiB of video memory is
// reported as 8192.
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr const char* kKey = "abcdefghijkl";
constexpr const char* kIpAnswer = R"({"ip":"203.0.113.7","country":"LV"})";

// Builds one stanza per processor, each ended by a blank line. The model name carries spare blanks
// at both ends and the clock a fraction, so the expected name without them and the frequency 3600
// show that the name is trimmed and the fraction dropped. The number of stanzas becomes the
// reported core count.
std::string cpuinfo(const std::string& vendor, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += fmt::format("processor\t: {}\nvendor_id\t: {}\nmodel name\t:  Intel(R) Core(TM) i7-9700K \n"
                           "cpu MHz\t\t: 3600.125\n\n",
                           i, vendor);
    return out;
}

// A machine of two processors, 16 GiB, two 512 GiB disks and an AMD card.
class FakeMachine {
  public:
    // root is declared further down, but members are initialised before this body runs, so the
    // folder exists for the writes.
    FakeMachine() {
        write_file(root / "proc/cpuinfo", cpuinfo("GenuineIntel", 2));
        // 16777216 kB / 1024 = 16384, the "ram" text expected in the report.
        write_file(root / "proc/meminfo", "MemTotal:       16777216 kB\n");
        // Four mounts but two disks: the proc line has no device behind it, and /dev/sdb1 appears
        // twice and must count once. Counting it per mount would give a total of 1572864 MiB
        // instead of 1048576.
        write_file(root / "proc/self/mounts", "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n"
                                              "/dev/sdb1 /data ext4 rw 0 0\n/dev/sdb1 /srv ext4 rw 0 0\n");
        write_file(root / "proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
        write_file(root / "etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
        write_file(root / "etc/machine-id", "5f3a9c0e2b7d4e1fa0c6b8d9e2f1a3b4\n");
        write_file(root / "sys/class/drm/card0/device/vendor", "0x1002\n");
        write_file(root / "sys/class/drm/card0/device/device", "0x73bf\n");
        write_file(root / "sys/class/drm/card0/device/mem_info_vram_total", std::to_string(8 * kGiB));
        // Links the two ids written under card0 to a name: vendor 1002, device 73bf gives "Navi
        // 21".
        write_file(root / "usr/share/hwdata/pci.ids", "1002  AMD\n\t73bf  Navi 21\n");
        // The space query ignores its path, so each disk has 512 GiB in total and 100 GiB free.
        // Two disks make 1048576 and 204800 MiB in the report.
        replace_system_source({root.path(), [](const std::filesystem::path&) {
                                   return std::optional<sysinfo::Space>({512 * kGiB, 100 * kGiB});
                               }});
    }
    // Runs before root is destroyed, so the system source no longer points at the folder when it
    // is removed.
    ~FakeMachine() { replace_system_source({}); }

    TempDir root{"machine"};
};

class StartEvent : public ::testing::Test {
  protected:
    // Telemetry and the update channel live in a process-wide config that tests change and
    // TearDown does not restore, so both are set afresh here before each test.
    void SetUp() override {
        startup_timing::init();
        config::origins::replace("backend", server.origin());
        config::origins::replace("ip_info", server.origin());
        server.route("/json", Reply::json(kIpAnswer));
        server.route(std::string(kEventPath), Reply::status(204));
        hwid::replace_key(std::string(kKey));
        // The lock is held until the end of SetUp and is gone by the time a test calls send().
        auto settings = config::common_config::COMMON_CONFIG->lock();
        settings->enable_telemetry = true;
        settings->network_settings.update_channel = config::common_config::UpdateChannel::Stable;
    }
    void TearDown() override {
        config::origins::reset();
        hwid::replace_key(std::nullopt);
    }

    // Drives the coroutine to its end, so requests, log records and marks can be checked as soon
    // as this returns.
    void send() { testing::http::run(AnalyticsManager::send_hardware_info()); }

    // Counts the timeline spans left by send(). The tests expect one per call, also when the event
    // was skipped or the post failed to go out for lack of a fact.
    std::size_t marks() const {
        std::size_t n = 0;
        // The comparison yields 0 or 1, which is added to the count.
        for (const auto& span : startup_timing::timeline()) n += span.name == "hardware_info_sent";
        return n;
    }

    // Members are destroyed in reverse order, so the log capture goes first and the network reset
    // last, after the server has stopped.
    testing::http::NetworkReset network;
    ScriptedServer server;
    FakeMachine machine;
    testing::LogCapture logs;
};

// Compares the whole body as one string, which fixes the key order and the value types too: "ram"
// is a string while the other sizes are numbers.
TEST_F(StartEvent, OnePostWithTheReportInTheBackendsKeyOrder) {
    // The lock is a temporary that ends with this statement, before send() needs the config.
    config::common_config::COMMON_CONFIG->lock()->network_settings.update_channel =
        config::common_config::UpdateChannel::Beta;
    send();
    const auto posts = server.requests(std::string(kEventPath));
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].header("content-type"), "application/json");
    EXPECT_EQ(posts[0].header("authorization"), std::nullopt);
    // The signed text starts with the machine id without the newline its file ends in.
    const auto hwid = digest::hmac_sha256_hex(kKey, "5f3a9c0e2b7d4e1fa0c6b8d9e2f1a3b4|2");
    EXPECT_EQ(posts[0].body,
              fmt::format(R"({{"analyticsType":"LAUNCHER_START","data":{{"launcherVersion":"2.0.7",)"
                          R"("os":"Debian GNU/Linux 12","hwid":"{}","ipAddress":"203.0.113.7","hardwareInfo":{{)"
                          R"("cpu":{{"type":"INTEL","name":"Intel(R) Core(TM) i7-9700K","cores":2,"frequency":3600}},)"
                          R"("gpu":{{"type":"AMD","name":"Navi 21","memory":8192}},)"
                          R"("driveSpace":{{"total":1048576,"free":204800}},"ram":"16384"}},)"
                          R"("country":"LV","channel":"beta"}}}})",
                          hwid));
    EXPECT_EQ(marks(), 1u);
    // The id, the key and the address stay out of the log.
    for (const auto& r : logs.records()) {
        EXPECT_EQ(r.message.find(hwid), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find(kKey), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("203.0.113.7"), std::string::npos) << r.message;
    }
}

// The processor is still recognised here as AMD; it is the graphics part that falls back to
// placeholder values, with a warning, and the event is sent all the same.
TEST_F(StartEvent, AMachineWithoutCardsOrKnownVendorReportsUnknowns) {
    write_file(machine.root / "proc/cpuinfo", cpuinfo("AuthenticAMD", 1));
    std::filesystem::remove_all(machine.root / "sys");
    send();
    const auto posts = server.requests(std::string(kEventPath));
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].body.find(R"("cpu":{"type":"AMD",)"), std::string::npos) << posts[0].body;
    EXPECT_NE(posts[0].body.find(R"("gpu":{"type":"UNKNOWN","name":"Unknown","memory":0})"), std::string::npos)
        << posts[0].body;
    EXPECT_NE(posts[0].body.find(R"("channel":"stable")"), std::string::npos);
    EXPECT_EQ(logs.matching("analytics: no graphics adapters under /sys/class/drm").size(), 1u);
}

// With no path given, requests() covers the IP lookup as well as the post, so an empty list rules
// out both. The timeline mark is still made.
TEST_F(StartEvent, TelemetryOffMakesNoRequestOfAnyKind) {
    config::common_config::COMMON_CONFIG->lock()->enable_telemetry = false;
    send();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(marks(), 1u);
}

TEST_F(StartEvent, WithoutBackendOrKeyNothingIsScannedOrLookedUp) {
    // An empty file serves as a tripwire: had either send below read the processor list, the "no
    // CPU info" line would show up in the log.
    write_file(machine.root / "proc/cpuinfo", "");  // a scan would warn about it
    config::origins::replace("backend", std::nullopt);
    send();
    EXPECT_EQ(logs.matching("analytics: no backend host in this build").size(), 1u);

    // The backend has to be back for the second send to get past that check and reach the one for
    // the key.
    config::origins::replace("backend", server.origin());
    hwid::replace_key(std::nullopt);
    send();
    EXPECT_EQ(logs.matching("analytics: failed to build HWID: no hardware-id key in this build").size(), 1u);

    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(logs.matching("no CPU info").empty());
    EXPECT_EQ(marks(), 2u);
}

// Takes one fact away at a time: the IP answer, then the machine id, then the processor list. Logs
// and marks add up across the three sends, hence the final count of 3.
TEST_F(StartEvent, MissingFactsSkipTheEventWithTheirWarning) {
    server.route("/json", Reply::status(503, "down"));
    send();
    EXPECT_EQ(logs.matching("analytics: no IP info, skipping the start event").size(), 1u);
    EXPECT_TRUE(server.requests(std::string(kEventPath)).empty());

    // Restores the lookup, so that the missing machine id is what stops the second send.
    server.route("/json", Reply::json(kIpAnswer));
    std::filesystem::remove(machine.root / "etc/machine-id");
    send();
    const auto no_id = logs.matching("analytics: failed to build HWID: ");
    ASSERT_EQ(no_id.size(), 1u);
    EXPECT_EQ(no_id[0].target, "analytics");
    EXPECT_TRUE(server.requests(std::string(kEventPath)).empty());

    // The machine id is still missing at this point, yet the processor warning is logged.
    write_file(machine.root / "proc/cpuinfo", "");
    send();
    EXPECT_EQ(logs.matching("analytics: no CPU info available, skipping hardware report").size(), 1u);
    EXPECT_TRUE(server.requests(std::string(kEventPath)).empty());
    EXPECT_EQ(marks(), 3u);
}

TEST_F(StartEvent, AFailedPostIsLoggedOnceAndNotRetried) {
    server.route(std::string(kEventPath), Reply::status(500, "boom"));
    send();
    EXPECT_EQ(server.requests(std::string(kEventPath)).size(), 1u);
    const auto failed = logs.matching("analytics: failed to send event: ");
    ASSERT_EQ(failed.size(), 1u);
    // Checks both ends of the message, the status and the server's body text, and leaves the
    // middle open.
    EXPECT_TRUE(failed[0].message.starts_with("analytics: failed to send event: analytics event failed: HTTP 500"))
        << failed[0].message;
    EXPECT_TRUE(failed[0].message.ends_with(" — boom")) << failed[0].message;
    EXPECT_EQ(failed[0].level, spdlog::level::warn);
}

// cpu_type trims its input but compares case-sensitively. describe joins a name and a version,
// taking the kernel release when the version is missing or blank, and "Unknown" when the name is.
TEST(StartEventParts, ProcessorVendorsAndOsTexts) {
    using launcher_start_event::cpu_type;
    EXPECT_EQ(cpu_type(" GenuineIntel\t"), "INTEL");
    EXPECT_EQ(cpu_type("AuthenticAMD"), "AMD");
    EXPECT_EQ(cpu_type("genuineintel"), "Unknown");
    EXPECT_EQ(cpu_type("HygonGenuine"), "Unknown");

    using os::describe;
    const std::optional<std::string> none;
    EXPECT_EQ(describe("Debian", "12", "6.1"), "Debian 12");
    EXPECT_EQ(describe("Debian", none, "6.1.0"), "Debian 6.1.0");
    EXPECT_EQ(describe("Debian", "  ", "6.1.0"), "Debian 6.1.0");
    EXPECT_EQ(describe("Debian", none, none), "Debian");
    EXPECT_EQ(describe(none, "12", none), "Unknown 12");
    EXPECT_EQ(describe(" ", none, "6.1"), "Unknown 6.1");
    EXPECT_EQ(describe(" Arch ", none, none), " Arch ");  // present values are used untrimmed
}

// Each disk is 600,000 bytes over 1024 MiB. Summed first, the excess is 1,200,000 bytes, one whole
// MiB more, so 2049; cutting each disk to MiB first would give 2048. Free space works alike:
// 1,400,000 bytes make 1, where 700,000 twice would make 0.
TEST(StartEventParts, DiskSpaceIsSummedInBytesBeforeRounding) {
    const std::vector<sysinfo::Disk> disks{{"/dev/a", "/", {kGiB + 600'000, 700'000}},
                                           {"/dev/b", "/b", {kGiB + 600'000, 700'000}}};
    const auto space = launcher_start_event::drive_space(disks);
    EXPECT_EQ(space.total, 2049u);
    EXPECT_EQ(space.free, 1u);
    EXPECT_EQ(launcher_start_event::drive_space({}).total, 0u);
}

}  // namespace
}  // namespace wrenfold::analytics
