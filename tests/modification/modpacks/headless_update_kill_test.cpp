#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installation/model.hpp"
#include "installation/resource_store/records.hpp"
#include "installation/snapshot/dir_key.hpp"
#include "platform/digest/digest.hpp"
#include "platform/json/codec.hpp"
#include "support/headless.hpp"
#include "support/headless_json.hpp"
#include "support/http/environment.hpp"
#include "support/http/scripted_server.hpp"
#include "support/modpacks/pack_fixture.hpp"
#include "support/modrinth/fake.hpp"
#include "support/open_gate.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::modification::modpacks {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessRun;
using testing::HeadlessSession;
using testing::invocation;
using testing::ok_json;
using testing::http::Reply;
using testing::modpacks::PackFile;

bool waits_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
}

std::vector<std::string> jars_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".jar") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Where a kill test stops the update: a pack file that stalls after some
// bytes, or a file the update opens, held by an OpenGate.
struct Point {
    const char* what;
    bool snapshots;
    int stalled_mod = -1;        // the new mod whose download stalls, the ones before it in
    const char* gate = nullptr;  // else: "game" or "launcher", with the name's start
    const char* name = nullptr;
    bool finished = false;  // the next start leaves the new version, else the old one
};

void PrintTo(const Point& p, std::ostream* os) { *os << p.what; }

class HeadlessUpdateKills : public ::testing::TestWithParam<Point> {
  protected:
    void SetUp() override {
        fs::create_directories(sys_tmp);
        env.set("TMPDIR", sys_tmp.string());
        services = testing::services_file(home, {{"modrinth_api", modrinth.server().origin()},
                                                 {"modrinth_cdn", cdn.server().origin()}});
    }
    void settings(bool snapshots) {
        // One download at a time: the files come in pack order.
        testing::write_file(launcher / "common.json",
                            fmt::format(R"({{"link_resources":true,"parallel_downloads":1,"create_snapshots":{}}})",
                                        snapshots ? "true" : "false"));
    }
    HeadlessSession session() { return HeadlessSession(home, {"--services", services.string(), "--wait-started"}); }
    std::string cdn_path(int i) const { return fmt::format("/data/N{}/versions/n{}/new{}.jar", i, i, i); }

    // Versions "uv1" and "uv2" of "upack", eight mods each; new mod `stalled`
    // stalls after 100 bytes the first time it is asked for.
    void serve_packs(int stalled) {
        std::vector<PackFile> old_files, new_files;
        for (int i = 0; i < 8; ++i) {
            old_files.push_back({fmt::format("mods/old{}.jar", i), std::string(2000 + i, 'o'), fmt::format("O{}", i),
                                 fmt::format("o{}", i)});
            old_jars.push_back(fmt::format("old{}.jar", i));
            std::vector<Reply> replies;
            const std::string bytes(3000 + i, 'n');
            if (i == stalled) replies = {Reply::text(bytes).stall_after(100), Reply::text(bytes)};
            new_files.push_back({fmt::format("mods/new{}.jar", i), bytes, fmt::format("N{}", i), fmt::format("n{}", i),
                                 std::move(replies)});
            new_jars.push_back(fmt::format("new{}.jar", i));
        }
        const std::string v1 = packs.mrpack("uv1.mrpack", old_files, {{"overrides/config/pack.toml", "v=1"}});
        const std::string v2 = packs.mrpack("uv2.mrpack", new_files, {{"overrides/config/pack.toml", "v=2"}});
        packs.serve_versions("upack", {{"uv2", "2.0", v2}, {"uv1", "1.0", v1}});
    }

    // Installs "uv1" as "Upd", then adds a mod, a config and a world of the player's.
    void install_with_the_players_files() {
        auto s = session();
        s.send(invocation(1, "install_modpack", {{"source", "modrinth"}, {"modpackId", "upack"},
                                                 {"modpackName", "Upd"}, {"versionId", "uv1"}}));
        ASSERT_TRUE(s.wait_for_answer(1, std::chrono::seconds(120)));
        const HeadlessRun run = s.finish();
        ASSERT_EQ(ok_json(run, 1)["id"], id) << ok_json(run, 1).dump();
        testing::write_file(game / "mods" / "mine.jar", "the player's mod");
        testing::write_file(game / "config" / "mine.toml", "the player's config");
        testing::write_file(game / "saves" / "World" / "level.dat", "the player's world");
    }

    const std::string id = "Upd";
    std::vector<std::string> old_jars, new_jars;

    testing::TempDir tmp{"headless-update-kill"};
    fs::path home = tmp / "home";
    fs::path sys_tmp = tmp / "sys-tmp";
    fs::path launcher = home / "data" / ".wrenfold";
    fs::path game = launcher / "installations" / "Upd";
    fs::path services;
    testing::http::ScopedEnv env;  // TMPDIR, put back when the test ends
    testing::modrinth::ModrinthFake modrinth;
    testing::modrinth::CdnServer cdn;
    testing::modpacks::PackFixture packs{modrinth, cdn, tmp.path()};
};

// An update killed in its downloads (early and late), before its lock file
// and while it saves the record: the next start leaves the installation at
// one version, its lock file, record and mods agreeing, with the player's
// own mod, config and world, no set-aside entry and no record left; an
// update past its files, or without a snapshot, is finished instead.
TEST_P(HeadlessUpdateKills, TheNextStartLeavesOneVersionWhole) {
    const Point& point = GetParam();
    settings(point.snapshots);
    serve_packs(point.stalled_mod);
    install_with_the_players_files();
    if (HasFatalFailure()) return;
    {
        auto s = session();
        std::optional<testing::OpenGate> gate;
        if (point.gate) {
            // Started: from here on the gate sees only the update.
            s.send(invocation(9, "get_all_installations", nlohmann::json::object()));
            ASSERT_TRUE(s.wait_for_answer(9));
            gate.emplace(std::string(point.gate) == "game" ? game : launcher, point.name);
            if (!gate->armed()) GTEST_SKIP() << gate->skip_reason();
        }
        s.send(invocation(2, "apply_modpack_update", {{"id", id}, {"versionId", "uv2"}, {"backupSaves", false}}));
        if (gate) {
            ASSERT_TRUE(gate->wait_held()) << "never reached";
        } else {
            // Mods download side by side: each one before the stalled mod is
            // waited for, not only the last.
            ASSERT_TRUE(waits_until([&] {
                if (cdn.server().requests(cdn_path(point.stalled_mod)).empty()) return false;
                for (int i = 0; i < point.stalled_mod; ++i)
                    if (!fs::exists(game / "mods" / fmt::format("new{}.jar", i))) return false;
                return true;
            }));
        }
        const HeadlessRun killed = s.kill();
        EXPECT_EQ(killed.answer(2), nullptr);
    }
    // What the kill left: an update under way, its mods folder holding new mods.
    bool recorded = false;
    std::error_code listing;
    for (const auto& e : fs::directory_iterator(launcher / "operations", listing))
        recorded = recorded || e.path().filename().string().starts_with("update-");
    EXPECT_TRUE(recorded);
    EXPECT_TRUE(fs::exists(game / "mods" / "new0.jar"));

    auto s = session();
    s.send(invocation(3, "get_all_installations", nlohmann::json::object()));
    s.send(invocation(4, "pending_modpack_rollbacks", nlohmann::json::object()));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    const std::string version = point.finished ? "uv2" : "uv1";
    const nlohmann::json all = ok_json(run, 3);
    ASSERT_EQ(all.size(), 1u) << all.dump();
    EXPECT_EQ(all[0]["linked_modpack"]["version_id"], version);
    const auto saved = nlohmann::json::parse(testing::read_file(launcher / "installations.json"));
    EXPECT_EQ(saved["installations"][0]["linked_modpack"]["version_id"], version);
    const auto lock = nlohmann::json::parse(testing::read_file(game / ".wrenfold-modpack.json"));
    EXPECT_EQ(lock["version_id"], version);
    auto expected = point.finished ? new_jars : old_jars;
    expected.push_back("mine.jar");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(jars_in(game / "mods"), expected);
    EXPECT_EQ(testing::read_file(game / "config" / "pack.toml"), point.finished ? "v=2" : "v=1");

    EXPECT_EQ(testing::read_file(game / "mods" / "mine.jar"), "the player's mod");
    EXPECT_EQ(testing::read_file(game / "config" / "mine.toml"), "the player's config");
    EXPECT_EQ(testing::read_file(game / "saves" / "World" / "level.dat"), "the player's world");
    std::error_code ec;
    for (fs::recursive_directory_iterator it(game, ec), end; !ec && it != end; it.increment(ec))
        EXPECT_EQ(it->path().string().find("wrenfold-rollback"), std::string::npos) << it->path();
    for (const auto& e : fs::directory_iterator(launcher / "operations", ec)) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(name.starts_with("update-") || name.starts_with("restore-")) << name;
    }

    // A finished update with a snapshot offers its rollback as a finished one does.
    const nlohmann::json pending = ok_json(run, 4);
    ASSERT_TRUE(pending.is_array()) << pending.dump();
    if (point.finished && point.snapshots) {
        ASSERT_EQ(pending.size(), 1u) << pending.dump();
        EXPECT_EQ(pending[0]["to_version"], "2.0");
        EXPECT_TRUE(pending[0]["failure"].is_null()) << pending.dump();
    } else {
        EXPECT_EQ(pending, nlohmann::json::array());
    }
}

// A rollback that fails leaves the choice to the player: the update is
// offered for rollback with its failure instead of passing for a whole one.
TEST_F(HeadlessUpdateKills, ARollbackThatFailsIsOfferedToThePlayer) {
    settings(true);
    serve_packs(2);
    install_with_the_players_files();
    if (HasFatalFailure()) return;
    auto s = session();
    s.send(invocation(2, "apply_modpack_update", {{"id", id}, {"versionId", "uv2"}, {"backupSaves", false}}));
    ASSERT_TRUE(waits_until([&] {
        return cdn.server().requests(cdn_path(2)).size() > 0 && fs::exists(game / "mods" / "new1.jar");
    }));
    // The old mods' blobs go: nothing can put them back now.
    for (int i = 0; i < 8; ++i)
        fs::remove(installation::resource_store::store_path_in(
            launcher / "installations" / ".store", installation::resource_store::Domain::Mods,
            digest::hash_hex(digest::Algorithm::Sha1, std::string(2000 + i, 'o'))));
    s.send(invocation(3, "cancel_download", {{"id", id}}));
    ASSERT_TRUE(s.wait_for_answer(2));
    s.send(invocation(4, "pending_modpack_rollbacks", nlohmann::json::object()));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    EXPECT_EQ(testing::error_of(run.answer(2)), "modpack.update.rollbackFailed|cancelled");
    const nlohmann::json pending = ok_json(run, 4);
    ASSERT_EQ(pending.size(), 1u) << pending.dump();
    EXPECT_EQ(pending[0]["failure"], "cancelled");
    EXPECT_EQ(pending[0]["from_version"], "1.0");
    EXPECT_EQ(pending[0]["to_version"], "2.0");
    EXPECT_TRUE(fs::exists(launcher / "snapshots" / installation::snapshot::dir_key(id) /
                           pending[0]["snapshot_id"].get<std::string>() / "manifest.json"));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(launcher / "operations", ec))
        EXPECT_FALSE(e.path().filename().string().starts_with("update-")) << e.path();
    EXPECT_EQ(testing::read_file(game / "mods" / "mine.jar"), "the player's mod");
}

INSTANTIATE_TEST_SUITE_P(
    Points, HeadlessUpdateKills,
    ::testing::Values(Point{.what = "after one of eight mods", .snapshots = true, .stalled_mod = 1},
                      Point{.what = "after seven of eight mods", .snapshots = true, .stalled_mod = 7},
                      Point{.what = "before the lock file", .snapshots = true, .gate = "game",
                            .name = ".wrenfold-modpack.json."},
                      Point{.what = "saving the record", .snapshots = true, .gate = "launcher",
                            .name = "installations.tmp", .finished = true},
                      Point{.what = "without a snapshot, after three of eight mods", .snapshots = false,
                            .stalled_mod = 3, .finished = true}),
    [](const ::testing::TestParamInfo<Point>& info) {
        std::string name;
        for (const char c : std::string(info.param.what))
            if (std::isalnum(static_cast<unsigned char>(c))) name += c;
        return name;
    });

}  // namespace
}  // namespace wrenfold::modification::modpacks
