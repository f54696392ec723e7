// A pack install killed half-way through its files, as a crash or a task
// manager ends it: the next start takes back the half-made installation,
// and Install again fetches only the files that had not arrived.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/download/part_file.hpp"
#include "support/eventually.hpp"
#include "support/headless.hpp"
#include "support/headless_json.hpp"
#include "support/http/environment.hpp"
#include "support/http/scripted_server.hpp"
#include "support/modpacks/pack_fixture.hpp"
#include "support/modrinth/fake.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessRun;
using testing::HeadlessSession;
using testing::invocation;
using testing::ok_json;
using testing::http::Reply;
using testing::modpacks::PackFile;

// Jars 0 to 19 are to arrive before the kill, 20 to 23 stall, and 24 to 39 queue behind them.
constexpr int kJars = 40;
constexpr int kBeforeTheKill = 20;
// Used both as the launcher's parallel_downloads setting and as the number of stalling jars. The
// two must agree: with fewer stalls than slots, a free slot would go on downloading and the state
// at the kill would vary.
constexpr int kParallel = 4;

bool waits_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Asks once more after the loop, so a condition that came true during the last sleep still
    // counts.
    return done();
}

std::vector<std::string> part_files_below(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error code keeps a missing folder from throwing: the iterator then equals end and the
    // list is empty. A failing step ends the walk with what was gathered so far.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (download::is_part_file_name(it->path().filename().string())) out.push_back(it->path().string());
    return out;
}

// The parameter is the launcher's link_resources setting, so the whole journey runs once with it
// and once without.
class InstallAgainAfterAKill : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        fs::create_directories(sys_tmp);
        // Has to be set before a session starts, because a process takes its environment from its
        // parent at launch.
        env.set("TMPDIR", sys_tmp.string());
        services = testing::services_file(
            home, {{"modrinth_api", modrinth.server().origin()}, {"modrinth_cdn", cdn.server().origin()}});
        testing::write_file(launcher / "common.json",
                            fmt::format(R"({{"link_resources":{},"parallel_downloads":{},)"
                                        R"("network_settings":{{"request_timeout":2}}}})",
                                        GetParam() ? "true" : "false", kParallel));
    }
    // Each call starts the launcher on the same home, so a second session finds what the killed
    // one left on disk.
    HeadlessSession session() {
        return HeadlessSession(home, {"--services", services.string(), "--wait-started"});
    }
    static std::string jar_path(int i) { return fmt::format("/data/P{}/versions/v{}/m{}.jar", i, i, i); }
    // Counts over both sessions, since the server belongs to the fixture and outlives them.
    std::size_t asked(int i) { return cdn.server().requests(jar_path(i)).size(); }

    // Declared first because the paths below are built from it, and destroyed last for the same
    // reason.
    testing::TempDir tmp{"install-again"};
    fs::path home = tmp / "home";
    fs::path sys_tmp = tmp / "sys-tmp";
    fs::path launcher = home / "data" / ".wrenfold";
    fs::path installs = launcher / "installations";
    // Filled in SetUp, as it needs the origins of the running servers.
    fs::path services;
    testing::http::ScopedEnv env;  // TMPDIR, put back when the test ends
    testing::modrinth::ModrinthFake modrinth;
    testing::modrinth::CdnServer cdn;
    testing::modpacks::PackFixture packs{modrinth, cdn, tmp.path()};
};

INSTANTIATE_TEST_SUITE_P(Store, InstallAgainAfterAKill, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Linked" : "Plain"; });

// Killed once 20 of 40 jars were answered (the next ones stalled in every
// download slot): Install again asks for at most 4 of those 20 again.
TEST_P(InstallAgainAfterAKill, FetchesOnlyWhatHadNotArrived) {
    std::vector<PackFile> files;
    for (int i = 0; i < kJars; ++i) {
        // Length and letter together make the contents of all 40 jars differ: jars 0 and 26 are
        // both filled with 'a' but are 3000 and 3026 bytes long. A mixed-up file would therefore
        // show in the final comparison.
        const std::string bytes(3000 + i, static_cast<char>('a' + i % 26));
        std::vector<Reply> replies;
        // The jars after the first 20 hold every slot, silent, until the kill.
        if (i >= kBeforeTheKill && i < kBeforeTheKill + kParallel)
            replies = {Reply::text(bytes).stall_after(100), Reply::text(bytes)};
        files.push_back(
            {fmt::format("mods/m{}.jar", i), bytes, fmt::format("P{}", i), fmt::format("v{}", i), replies});
    }
    packs.serve_versions("bigpack", {{"bv1", "1.0", packs.mrpack("big.mrpack", files)}});
    const auto install = invocation(
        1, "install_modpack", {{"source", "modrinth"}, {"modpackId", "bigpack"}, {"modpackName", "Big"}});
    const fs::path mods = installs / "Big" / "mods";
    {
        auto s = session();
        s.send(install);
        ASSERT_TRUE(waits_until([&] {
            // Both conditions are needed: every slot is stuck and each of the first 20 jars has
            // been asked for. Killing earlier would leave the number of arrived jars to chance.
            if (cdn.server().stalls() < static_cast<std::size_t>(kParallel)) return false;
            for (int i = 0; i < kBeforeTheKill; ++i)
                if (asked(i) == 0) return false;
            return true;
        })) << "stalls "
            << cdn.server().stalls();
        const HeadlessRun killed = s.kill();
        // No answer to the install proves it was still under way when the process ended.
        EXPECT_EQ(killed.answer(1), nullptr);
    }
    // Without a half-made folder on disk, finding it gone after the next start would prove
    // nothing.
    ASSERT_TRUE(fs::exists(mods));

    auto s = session();
    s.send(invocation(2, "get_all_installations", nlohmann::json::object()));
    ASSERT_TRUE(s.wait_for_answer(2));
    // The start took the half-made installation back, with its part files.
    EXPECT_FALSE(fs::exists(installs / "Big"));
    EXPECT_EQ(part_files_below(installs), std::vector<std::string>{});
    // The same request can keep its id 1, because this is a new session that has not used it.
    s.send(install);
    ASSERT_TRUE(s.wait_for_answer(1, std::chrono::seconds(120)));
    // Once the install is whole its files are no longer kept for another try.
    const auto kept = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        // If the folder does not exist, the error code makes this an empty loop, which counts as
        // nothing kept.
        for (const auto& e : fs::directory_iterator(launcher / "cache" / "kept-downloads", ec))
            names.push_back(e.path().filename().string());
        return names;
    };
    // Polled, so the clearing may finish some time after the install has answered.
    EXPECT_TRUE(testing::eventually([&] { return kept().empty(); })) << kept().size() << " kept";
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    // Getting the plain id "Big" shows that the name was free again after the first attempt was
    // taken back.
    ASSERT_EQ(ok_json(run, 1)["id"], "Big") << ok_json(run, 1).dump();
    std::size_t asked_again = 0;
    // The wait before the kill made sure that each count is at least 1, so the unsigned
    // subtraction cannot wrap. If three jars were fetched twice, the sum is 3.
    for (int i = 0; i < kBeforeTheKill; ++i) asked_again += asked(i) - 1;
    // The limit is one jar per download slot: having been asked for does not prove that a jar was
    // fully stored when the kill came.
    EXPECT_LE(asked_again, 4u);
    for (const PackFile& f : files)
        EXPECT_EQ(testing::read_file(installs / "Big" / f.path), f.bytes) << f.path;
}

// The start sweeps the kept folder in the background: a copy an earlier run
// cut short goes, a file of another shape stays.
TEST(KeptDownloadsAtStart, ACopyCutShortGoesAndNothingElse) {
    testing::TempDir tmp{"kept-start"};
    const fs::path home = tmp / "home";
    const fs::path kept = home / "data" / ".wrenfold" / "cache" / "kept-downloads";
    testing::write_file(kept / ".copy-Xy12Zw", "half a jar");
    testing::write_file(kept / "notes.txt", "the player's");
    // A name of forty characters stands for a finished copy, which the sweep must leave alone.
    const std::string fresh = std::string(40, 'a');
    testing::write_file(kept / fresh, "a jar kept a moment ago");

    HeadlessSession s(home, {"--wait-started"});
    s.send(invocation(1, "get_all_installations", nlohmann::json::object()));
    ASSERT_TRUE(s.wait_for_answer(1));
    // The sweep may still be running when the command is answered, so this waits for the result.
    EXPECT_TRUE(testing::eventually([&] { return !fs::exists(kept / ".copy-Xy12Zw"); }));
    // Ends the process before looking at the survivors; checked earlier, a file removed late would
    // go unnoticed.
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(testing::read_file(kept / "notes.txt"), "the player's");
    EXPECT_EQ(testing::read_file(kept / fresh), "a jar kept a moment ago");
}

}  // namespace
}  // namespace wrenfold
