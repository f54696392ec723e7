// The runner told to end by a signal in the middle of a pack install, as a
// log-out or a task manager does: the install is cancelled as its Cancel
// button cancels it (answer "cancelled", what was verified kept, nothing for
// the next start to undo), the runner ends by itself, and Install again asks
// for only what had not arrived. A second signal ends it at once.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/headless.hpp"
#include "support/headless_json.hpp"
#include "support/http/scripted_server.hpp"
#include "support/modpacks/pack_fixture.hpp"
#include "support/modrinth/fake.hpp"
#include "support/open_gate.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::journeys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HeadlessRun;
using testing::HeadlessSession;
using testing::invocation;
using testing::ok_json;
using testing::http::CapturedRequest;
using testing::http::Reply;
using testing::modpacks::PackFile;

constexpr int kJars = 40;
constexpr std::size_t kAnswered = 20;  // whole answers before the CDN holds the rest

std::string jar_bytes(int i) {
    return std::string(4000 + 53 * i, static_cast<char>('a' + i % 26));
}

std::string jar_name(int i) {
    return fmt::format("j{:02}.jar", i);
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

bool is_event(const json::Value& line, const std::string& name) {
    const auto* e = line.find("event");
    return e && e->is_string() && e->as_string() == name;
}

class SignalEnd : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        services = testing::services_file(
            home, {{"modrinth_api", modrinth.server().origin()}, {"modrinth_cdn", cdn.server().origin()}});
        testing::write_file(launcher / "common.json",
                            R"({"parallel_downloads":4,"network_settings":{"request_timeout":2}})");
    }

    HeadlessSession session() {
        return HeadlessSession(home, {"--services", services.string(), "--wait-started"});
    }

    static std::string install(int id) {
        return invocation(id, "install_modpack",
                          {{"source", "modrinth"}, {"modpackId", "sigpack"}, {"modpackName", "Signal"}});
    }

    std::string path_of(int i) const { return fmt::format("/data/SP{}/versions/sv{}/{}", i, i, jar_name(i)); }

    // A pack of kJars jars whose first kAnswered requests get their whole
    // file; every later one gets its head and then silence while `holding`.
    void serve_pack() {
        std::vector<PackFile> files;
        for (int i = 0; i < kJars; ++i)
            files.push_back(
                {"mods/" + jar_name(i), jar_bytes(i), fmt::format("SP{}", i), fmt::format("sv{}", i)});
        packs.serve_versions("sigpack", {{"sp1", "1.0", packs.mrpack("sp1.mrpack", files)}});
        for (int i = 0; i < kJars; ++i)
            cdn.server().handle(path_of(i), [this, i](const CapturedRequest&) {
                std::lock_guard g(mutex);
                if (holding && answered.size() >= kAnswered) return Reply::text(jar_bytes(i)).stall_after(0);
                answered.insert(i);
                return Reply::text(jar_bytes(i));
            });
    }

    std::size_t requests_of(int i) { return cdn.server().requests(path_of(i)).size(); }

    testing::TempDir tmp{"signal-end"};
    fs::path home = tmp / "home";
    fs::path launcher = home / "data" / ".wrenfold";
    fs::path services;
    testing::modrinth::ModrinthFake modrinth;
    testing::modrinth::CdnServer cdn;
    testing::modpacks::PackFixture packs{modrinth, cdn, tmp.path()};
    std::mutex mutex;
    bool holding = true;
    std::set<int> answered;
};

INSTANTIATE_TEST_SUITE_P(Signals, SignalEnd, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_P(SignalEnd, AnInstallCutByASignalIsCancelledAndInstallAgainAsksOnlyForWhatWasMissing) {
    serve_pack();
    std::set<int> whole;
    {
        auto s = session();
        s.send(install(1));
        // Held: the first 20 answered whole, at least one more held by the CDN.
        ASSERT_TRUE(testing::eventually([&] {
            std::lock_guard g(mutex);
            return answered.size() == kAnswered && cdn.server().stalls() > 0;
        })) << "the pack's files were never asked for";
        {
            std::lock_guard g(mutex);
            whole = answered;
        }
        s.signal(GetParam());
        ASSERT_TRUE(s.wait_for_end()) << "the runner did not end by itself";
        const HeadlessRun run = s.finish();
        EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
        EXPECT_EQ(testing::error_of(run.answer(1)), "cancelled");
        nlohmann::json kind = testing::as_json(*run.answer(1))["kind"];
        EXPECT_EQ(kind, "cancelled");
        const auto ending = std::find_if(run.lines.begin(), run.lines.end(),
                                         [](const json::Value& l) { return is_event(l, "launcher:ending"); });
        ASSERT_NE(ending, run.lines.end());
        EXPECT_EQ(ending->find("payload")->as_string(), std::string("SIG") + sigabbrev_np(GetParam()));
    }
    // Settled: no record for the next start to finish or undo, no half-made installation.
    EXPECT_EQ(names_in(launcher / "operations"), std::vector<std::string>{});
    for (const auto& name : names_in(launcher / "staging"))
        EXPECT_FALSE(name.starts_with("install-")) << name;
    for (const auto& name : names_in(launcher / "installations")) EXPECT_EQ(name.front(), '.') << name;

    std::vector<std::size_t> before;
    for (int i = 0; i < kJars; ++i) before.push_back(requests_of(i));
    {
        std::lock_guard g(mutex);
        holding = false;
    }
    auto s = session();
    s.send(install(2));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const nlohmann::json installed = ok_json(run, 2);
    ASSERT_TRUE(installed.is_object()) << testing::error_of(run.answer(2));
    const fs::path mods = launcher / "installations" / installed["id"].get<std::string>() / "mods";
    for (int i = 0; i < kJars; ++i)
        EXPECT_EQ(testing::read_file(mods / jar_name(i)), jar_bytes(i)) << jar_name(i);
    std::size_t asked_again = 0;
    for (const int i : whole) asked_again += requests_of(i) > before[i] ? 1 : 0;
    EXPECT_LE(asked_again, 4u) << "of the " << whole.size() << " jars answered whole before the signal";
}

// The end in order held at the settings save: a second signal ends the
// runner at once, by the signal, where the first one let it finish.
TEST(SignalEndAtOnce, ASecondSignalEndsTheRunnerAtOnce) {
    testing::TempDir tmp{"signal-twice"};
    const fs::path home = tmp / "home";
    const fs::path launcher = home / "data" / ".wrenfold";
    testing::write_file(launcher / "common.json", R"({"parallel_downloads":4})");
    testing::OpenGate gate(launcher, "common.tmp");
    if (!gate.armed()) GTEST_SKIP() << gate.skip_reason();
    HeadlessSession s(home, {"--wait-started"});
    s.send(invocation(1, "get_common_config", nlohmann::json::object()));
    ASSERT_TRUE(s.wait_for_answer(1));
    s.signal(SIGTERM);
    ASSERT_TRUE(gate.wait_held()) << "the end never reached the settings save";
    EXPECT_FALSE(s.wait_for_end(0ms)) << "it ended before the gate let the save go";
    s.signal(SIGTERM);
    ASSERT_TRUE(s.wait_for_end());
    const HeadlessRun run = s.finish();
    EXPECT_EQ(run.exit_code, 128 + SIGTERM) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find("SIGTERM again: ending at once"), std::string::npos) << run.stderr_text;
}

}  // namespace
}  // namespace wrenfold::journeys
