/*
 * Runs the headless launcher as a process of its own, in a temporary home, and judges it by its
 * answers, its logs and the files it leaves. One test plants manifests on disk and asks for the
 * list. The other stops a restore at a chosen file, kills the process, looks at what is left, and
 * starts the launcher again to see the restore undone or finished. A first run adds the
 * installation, because its id comes from the launcher's answer and the snapshot folder is derived
 * from that.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "installation/model.hpp"
#include "installation/snapshot/dir_key.hpp"
#include "installation/snapshot/fixture.hpp"
#include "installation/snapshot/records.hpp"
#include "platform/json/indent.hpp"
#include "support/headless.hpp"
#include "support/headless_json.hpp"
#include "support/open_gate.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::installation::snapshot {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Everything the launcher logged in its home.
std::string logged(const fs::path& home) {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(home))
        if (e.is_regular_file() && e.path().extension() == ".log") out += testing::read_file(e.path());
    return out;
}

TEST(HeadlessSnapshots, ListingIsNewestFirstInCompactForm) {
    testing::TempDir home("headless-snapshots");
    const auto added = testing::run_headless(
        home.path(),
        {R"({"id":1,"cmd":"add_installation","args":{"installation":)" +
         json::to_text(model::Installation::make("Pack", "1.21")) + "}}"},
        {"--wait-started"});
    ASSERT_EQ(added.exit_code, 0) << added.stderr_text;
    ASSERT_TRUE(added.answer(1) && added.answer(1)->find("ok")) << added.stderr_text;
    const std::string id = added.answer(1)->find("ok")->find("id")->as_string();

    // The folder is named by dir_key(id), not by the id itself, so the snapshots have to wait
    // until the id is known.
    const fs::path area = home / "data" / ".wrenfold" / "snapshots" / dir_key(id);
    // Written as 100, 300, 200, so that neither the order of writing nor its reverse gives the
    // expected list.
    for (const auto& [sid, at] : std::vector<std::pair<std::string, std::uint64_t>>{{"100", 100}, {"300", 300}, {"200", 200}}) {
        write_file(area / sid / "manifest.json", json::to_indented_text(testing::plain_snapshot(id, sid, at)));
    }
    // One whose manifest is damaged, and one without any: left out, and said so.
    write_file(area / "400" / "manifest.json", "{\"id\":");
    // By their names 400 and 500 would head a newest-first list, so an answer that begins with 300
    // shows that both were left out.
    fs::create_directories(area / "500" / "files");
    const std::string args = json::to_text(json::Value::object({{"id", json::Value::string(id)}}));
    const auto run = testing::run_headless(
        home.path(), {R"({"id":2,"cmd":"list_installation_snapshots","args":)" + args + "}"}, {"--wait-started"});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const auto* answer = run.answer(2);
    ASSERT_TRUE(answer && answer->find("ok")) << run.stderr_text;
    const auto listed = json::read<std::vector<Snapshot>>(*answer->find("ok"));
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].id, "300");
    EXPECT_EQ(listed[1].id, "200");
    EXPECT_EQ(listed[2].id, "100");
    EXPECT_EQ(json::to_text(*answer->find("ok")).find('\n'), std::string::npos);
    const std::string log = logged(home.path());
    EXPECT_NE(log.find((area / "400").string()), std::string::npos) << log;
    EXPECT_NE(log.find((area / "500").string()), std::string::npos) << log;
}

// Everything under `dir`: "d" for a folder, "f:<bytes>" for a file.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // Errors end the walk instead of throwing: a folder that isn't there gives an empty map.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), dir).generic_string();
        out[rel] = it->is_directory() ? "d" : "f:" + testing::read_file(it->path());
    }
    return out;
}

// A restore killed while it copies a folder in, while it sets aside the
// next, while it puts the lock file in, and while it saves the record: the
// next start leaves the installation as it was, or (past the commit point)
// as the snapshot has it, and leaves nothing set aside.
TEST(HeadlessSnapshots, ARestoreCutShortByAKillIsUndoneOrFinishedAtTheNextStart) {
    struct Point {
        const char* what;
        fs::path folder;  // below the snapshot's files, or "<launcher>" for the launcher folder
        // The start of a name is enough: c060 is for c060.toml and m05 for m05.jar.
        const char* name;
        // True where the kill comes past the commit point, so that the next start must finish the
        // restore; otherwise it must undo it.
        bool finished;
    };
    const Point points[] = {
        {"copying config", "config", "c060", false},
        {"copying saves", "saves/World", "level.dat", false},
        {"copying mods", "mods", "m05", false},
        {"putting the lock file in", "", ".wrenfold-modpack.json", false},
        {"saving the record", "<launcher>", "installations.tmp", true},
    };
    for (const Point& point : points) {
        SCOPED_TRACE(point.what);
        testing::TempDir home("headless-restore-kill");
        const fs::path launcher = home / "data" / ".wrenfold";
        const auto added = testing::run_headless(
            home.path(),
            {R"({"id":1,"cmd":"add_installation","args":{"installation":)" +
             json::to_text(model::Installation::make("Pack", "1.21")) + "}}"},
            {"--wait-started"});
        ASSERT_EQ(added.exit_code, 0) << added.stderr_text;
        const std::string id = testing::ok_json(added, 1)["id"];
        const fs::path game = launcher / "installations" / id;

        // The player's game, and a snapshot that has every captured entry otherwise.
        const fs::path snap = launcher / "snapshots" / dir_key(id) / "1700000000000";
        const fs::path files = snap / "files";
        // Both sides have the same names with different bytes, so a folder copied half way matches
        // neither the game before nor the game after.
        for (int i = 0; i < 150; ++i) {
            write_file(game / "config" / fmt::format("c{:03}.toml", i), fmt::format("live {}", i));
            write_file(files / "config" / fmt::format("c{:03}.toml", i), fmt::format("snap {}", i));
        }
        // In the game and not in the snapshot: a restore replaces the folder whole, so this file
        // is gone when it finishes and back when it is undone.
        write_file(game / "config" / "mine.toml", "the player's own");
        write_file(game / "saves" / "World" / "level.dat", "live world");
        write_file(game / "saves" / "Mine" / "level.dat", "the player's world");
        write_file(files / "saves" / "World" / "level.dat", "snap world");
        for (int i = 0; i < 10; ++i) {
            write_file(game / "mods" / fmt::format("m{:02}.jar", i), fmt::format("live jar {}", i));
            write_file(files / "mods" / fmt::format("m{:02}.jar", i), fmt::format("snap jar {}", i));
        }
        write_file(game / ".wrenfold-modpack.json", "lock-live");
        write_file(files / ".wrenfold-modpack.json", "lock-snap");
        write_file(game / "options.txt", "opts");
        Snapshot manifest = testing::plain_snapshot(id, "1700000000000", 1700000000000);
        // Differs from the 1.21 of the installation, so the saved record shows whether the restore
        // took effect.
        manifest.version = "1.19";
        manifest.captured = {"config", "saves", "mods"};
        manifest.includes_saves = true;
        write_file(snap / "manifest.json", json::to_indented_text(manifest));

        const auto before = tree(game);
        auto after = before;
        // Builds the expected result: what the snapshot captured is taken out of the game, then
        // the snapshot's files are put in. options.txt is not captured and stays; mine.toml goes.
        std::erase_if(after, [](const auto& e) {
            return e.first.starts_with("config") || e.first.starts_with("saves") || e.first.starts_with("mods") ||
                   e.first == ".wrenfold-modpack.json";
        });
        for (const auto& [rel, what] : tree(files)) after[rel] = what;

        {
            testing::HeadlessSession s(home.path(), {"--wait-started"});
            // Started: from here on the gate sees only the restore.
            s.send(testing::invocation(9, "get_all_installations", nlohmann::json::object()));
            ASSERT_TRUE(s.wait_for_answer(9));
            // For the copying steps the gate watches the snapshot's side, where the files are read
            // from; for the record it watches the launcher folder.
            testing::OpenGate gate(point.folder == "<launcher>" ? launcher : files / point.folder, point.name);
            if (!gate.armed()) GTEST_SKIP() << gate.skip_reason();
            s.send(testing::invocation(2, "restore_installation_snapshot", {{"id", id}, {"snapshotId", "1700000000000"}}));
            ASSERT_TRUE(gate.wait_held()) << "never reached";
            // Killed while held, so the process can't get past this point, and no answer to 2
            // means the restore had not reported back. The block then ends the gate and the
            // session before the next start uses the same home.
            const auto killed = s.kill();
            EXPECT_EQ(killed.answer(2), nullptr);
        }
        // What the kill left: a restore under way, with the game neither as before nor as
        // after, or (past the commit point) the game as after and its record as before.
        bool recorded = false;
        // The restore has an entry on disk at the time of the kill; the last loop checks that the
        // next start clears it.
        for (const auto& e : fs::directory_iterator(launcher / "operations"))
            recorded = recorded || e.path().filename().string().starts_with("restore-");
        EXPECT_TRUE(recorded);
        const auto left = tree(game);
        if (point.finished) {
            EXPECT_TRUE(left == after);
            // The files are done and the record is not: it still says 1.21, and the next start has
            // to bring it to 1.19.
            EXPECT_NE(testing::read_file(launcher / "installations.json").find("\"1.21\""), std::string::npos);
        } else {
            EXPECT_TRUE(left != before && left != after);
        }

        // An ordinary start with a plain question. No command asks for the repair, so it must
        // happen as part of starting.
        const auto run = testing::run_headless(
            home.path(), {testing::invocation(3, "get_all_installations", nlohmann::json::object())}, {"--wait-started"});
        ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
        const auto listed = testing::ok_json(run, 3);
        ASSERT_EQ(listed.size(), 1u) << listed.dump();
        const auto saved =
            json::from_text<model::InstallationConfiguration>(testing::read_file(launcher / "installations.json"));
        ASSERT_EQ(saved.installations.size(), 1u);
        // Checked in the file and in the answer, since the outcome has to reach both the saved
        // record and what the launcher reports.
        EXPECT_EQ(saved.installations[0].version, point.finished ? "1.19" : "1.21");
        EXPECT_EQ(listed[0]["version"], point.finished ? "1.19" : "1.21");
        const auto now = tree(game);
        EXPECT_TRUE(now == (point.finished ? after : before))
            << (now == before ? "as before" : now == after ? "as after" : "neither before nor after");
        for (const auto& [rel, what] : now) EXPECT_EQ(rel.find("wrenfold-rollback"), std::string::npos) << rel;
        // With the error code the operations folder may be missing altogether: the loop then has
        // nothing to walk, which is as good as empty.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(launcher / "operations", ec))
            EXPECT_FALSE(e.path().filename().string().starts_with("restore-")) << e.path();
    }
}

}  // namespace
}  // namespace wrenfold::installation::snapshot
