/*
 * Tests putting a game directory back from a snapshot at three levels: the whole command through
 * ipc::invoke, restore_at_blocking on folders laid out by hand, and recover_interrupted_restores
 * on records left in an operations folder. The command tests call make_game, create, update_game
 * and then the command, in that order, because the snapshot has to exist before the update it
 * undoes. The direct tests build a manifest with manual and fill its files folder afterwards.
 * Refusals and failures are judged by comparing a tree of the game directory from before with one
 * from after, so a stray backup shows up as well as a lost file.
 */
#include <functional>

#include <gtest/gtest.h>

#include "config/folders.hpp"
#include "installation/resource_store/records.hpp"
#include "installation/snapshot/create.hpp"
#include "installation/snapshot/fixture.hpp"
#include "installation/snapshot/mods.hpp"
#include "installation/snapshot/pending.hpp"
#include "installation/snapshot/restore.hpp"
#include "installation/snapshot/restore_journal.hpp"
#include "ipc/invoke.hpp"
#include "platform/journal/journal.hpp"
#include "platform/json/indent.hpp"
#include "platform/paths/atomic_file.hpp"
#include "support/http/run.hpp"

namespace wrenfold::installation::snapshot {
namespace {

namespace fs = std::filesystem;
namespace rs = resource_store;
using testing::read_file;
using testing::write_file;

using testing::sha1_of;

// update_game, record and the command under test share one process-wide registry,
// INSTALLATIONS_CONFIG, so record shows what the command left there. The helpers from manual on
// bypass it and work on bare paths.
class Restoring : public testing::SnapshotTest {
  protected:
    std::string args(const std::string& sid) const {
        return json::to_text(
            json::Value::object({{"id", json::Value::string(id)}, {"snapshotId", json::Value::string(sid)}}));
    }
    // Looks the installation up in a fresh copy at each call, so a result taken before a restore
    // does not change with it.
    Installation record() const {
        for (const auto& i : installation::INSTALLATIONS_CONFIG.get()->copy().installations)
            if (i.id == id) return i;
        // An id that is not in the registry gives a default-constructed Installation rather than a
        // failure; a test notices through the fields it compares.
        return {};
    }
    // Changes what an update would: the record, config, mods and the lock file.
    void update_game() {
        const fs::path g = game_dir();
        // Covers the differences a restore has to undo: a file changed, a file added inside a
        // captured folder, a captured folder that was not there, a mod removed, a mod added and
        // the lock file rewritten.
        write_file(g / "config" / "x.toml", "x=2");
        write_file(g / "config" / "new.toml", "n");
        write_file(g / "kubejs" / "s.js", "js");
        fs::remove(g / "mods" / "a.jar");
        write_file(g / "mods" / "extra.jar", "extra");
        write_file(g / ".wrenfold-modpack.json", "lock-2");
        // The edits are made on a copy and take effect only through replace at the end. front()
        // relies on the fixture's installation being the first in the list.
        auto doc = installation::INSTALLATIONS_CONFIG.get()->copy();
        auto& i = doc.installations.front();
        i.version = "1.21";
        i.modloader.reset();
        i.linked_modpack.reset();
        // Differs from the 1 that the command test expects back, so a count that was not restored
        // shows.
        i.mods_count = 9;
        installation::INSTALLATIONS_CONFIG.get()->replace(doc);
    }

    // A manifest of its own below `root` for restore_at_blocking.
    Snapshot manual(const fs::path& root, std::vector<std::string> captured, std::vector<ManifestEntry> mods = {}) {
        Snapshot s = testing::plain_snapshot("Manual", "1", 1);
        // restore_at_blocking hands these two back in its result, where
        // ModSourcesInOrderOfPreference looks for 1.19 and 4.
        s.version = "1.19";
        s.mods_count = 4;
        s.captured = std::move(captured);
        s.mod_manifest = std::move(mods);
        // Existing files stay: manifests built here share one id and so one folder below root. A
        // test that reuses root has to clear what the next manifest should not find.
        fs::create_directories(files(root));
        return s;
    }
    static fs::path files(const fs::path& root) { return snapshot_dir_at(root, "Manual", "1") / "files"; }
    // The trailing true marks bytes that are looked up by digest. An entry with false carries an
    // empty digest and is taken from the snapshot's own files/mods folder, as copied.jar is below.
    static ManifestEntry stored(const std::string& path, const std::string& bytes) {
        return {path, sha1_of(bytes), bytes.size(), 1, true};
    }
};

TEST_F(Restoring, TheCommandPutsBackEntriesModsAsLinksTheLockFileAndTheRecord) {
    make_game();
    const Snapshot s = testing::http::run(create({id, "modpack_update", "before", false, {}}));
    // This snapshot is taken without the saves, so the restore has to leave them alone;
    // update_game does not touch them either.
    const auto untouched_saves = tree(game_dir() / "saves");
    update_game();
    // Written so that the last check of this test can see a successful restore clear it.
    write_pending_blocking({id, "Inst", s.id, "Pack", "1.0", "2.0", 7, 8, "crash"});

    const auto answer = ipc::invoke("restore_installation_snapshot", args(s.id));
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    const auto answered = json::from_text<Installation>(answer.json);
    EXPECT_EQ(answered.id, id);
    EXPECT_EQ(answered.version, "1.20.1");

    const fs::path g = game_dir();
    EXPECT_EQ(read_file(g / "config" / "x.toml"), "x=1");
    // A captured folder is replaced whole, not merged, so a file the update added inside it goes
    // too.
    EXPECT_FALSE(fs::exists(g / "config" / "new.toml"));
    EXPECT_FALSE(fs::exists(g / "kubejs"));  // captured, absent from the snapshot
    // In a tree, "d" stands for a folder and "f:" is followed by a file's bytes. extra.jar is gone
    // and a.jar is back, while the folder named dir.jar and the nested sub/b.jar come through with
    // their structure.
    EXPECT_EQ(tree(g / "mods"), (std::map<std::string, std::string>{{"X.JAR", "f:upper"},
                                                                    {"a.jar", "f:jar-a"},
                                                                    {"dir.jar", "d"},
                                                                    {"dir.jar/inner.txt", "f:in"},
                                                                    {"sub", "d"},
                                                                    {"sub/b.jar", "f:jar-bb"}}));
    // Equal inodes mean the restored jar is a hard link to the blob in the store, not a second
    // copy of its bytes.
    EXPECT_EQ(inode(g / "mods" / "a.jar"), inode(rs::store_path_in(root(), rs::Domain::Mods, sha1_of("jar-a"))));
    EXPECT_EQ(read_file(g / ".wrenfold-modpack.json"), "lock-1");
    EXPECT_EQ(read_file(g / "options.txt"), "opts");
    EXPECT_EQ(tree(g / "saves"), untouched_saves);
    // Backups sit beside the live entries under this suffix while a restore runs, so a name
    // containing it would mean the cleanup missed one.
    for (const auto& entry : tree(g)) EXPECT_EQ(entry.first.find("wrenfold-rollback"), std::string::npos) << entry.first;

    const Installation r = record();
    EXPECT_EQ(r.version, "1.20.1");
    EXPECT_EQ(r.version_type, "release");
    ASSERT_TRUE(r.modloader);
    EXPECT_EQ(r.modloader->type, model::LoaderType::Fabric);
    ASSERT_TRUE(r.linked_modpack);
    EXPECT_EQ(r.linked_modpack->version_number, "1.0");
    EXPECT_EQ(r.mods_count, 1u);
    // The command's answer and the registry have to agree in all fields, and the file read next
    // shows that the change was saved to disk and not just held in memory.
    EXPECT_EQ(answered, r);
    const auto saved = json::from_text<InstallationConfiguration>(read_file(InstallationConfiguration::get_file_path()));
    EXPECT_EQ(saved.installations.front().version, "1.20.1");
    EXPECT_FALSE(read_pending_blocking(id));
}

TEST_F(Restoring, ASnapshotWithoutALockFileRemovesTheLiveOneAndMissingModsAreRefusedUntouched) {
    make_game();
    // Removed before the snapshot is taken, so its absence becomes part of the state to restore;
    // update_game then writes a new one.
    fs::remove(game_dir() / ".wrenfold-modpack.json");
    const Snapshot s = testing::http::run(create({id, "modpack_update", "before", false, {}}));
    update_game();
    // The blob of a.jar is gone from every store and the live folder lost it.
    fs::remove(rs::store_path_in(root(), rs::Domain::Mods, sha1_of("jar-a")));
    write_pending_blocking({id, "Inst", s.id, "Pack", {}, {}, 7, {}, {}});
    const auto before = tree(game_dir());
    const auto answer = ipc::invoke("restore_installation_snapshot", args(s.id));
    EXPECT_EQ(answer.error_text(), "No source holds mods/a.jar (" + sha1_of("jar-a") + ")");
    // Missing, naming the file, for the page to say which one.
    EXPECT_EQ(answer.error_class.kind, ErrorKind::Missing);
    EXPECT_EQ(answer.subject, "mods/a.jar");
    // The refusal comes before the first move. The pending rollback stays as well, so the same
    // restore can be tried again, which the test does next.
    EXPECT_EQ(tree(game_dir()), before);
    EXPECT_EQ(record().version, "1.21");
    EXPECT_TRUE(read_pending_blocking(id));

    // With the file back in the live folder it is the source; the lock file goes.
    write_file(game_dir() / "mods" / "a.jar", "jar-a");
    const auto again = ipc::invoke("restore_installation_snapshot", args(s.id));
    ASSERT_TRUE(again.ok()) << again.error_text();
    EXPECT_EQ(read_file(game_dir() / "mods" / "a.jar"), "jar-a");
    EXPECT_FALSE(fs::exists(game_dir() / ".wrenfold-modpack.json"));
}

TEST_F(Restoring, ModSourcesInOrderOfPreference) {
    const fs::path snaps = tmp / "snaps";
    const fs::path g = tmp / "game";
    const fs::path sibling = tmp / "sibling" / "mods";
    // Each mod of the manifest below has one place that can supply it: the finder's blob, the live
    // mods folder, a sibling's mods folder at the same relative path, or the snapshot's own copy.
    write_file(tmp / "other-root" / "blob", "from-other-root");
    write_file(g / "mods" / "live.jar", "live");
    // Not in the first manifest, so it has to disappear when the mods folder is replaced.
    write_file(g / "mods" / "changed.jar", "new bytes");
    write_file(sibling / "sib" / "s.jar", "sibling");
    write_file(sibling / "moved.jar", "moved");
    Snapshot s = manual(snaps, {"config"},
                        {stored("other.jar", "from-other-root"), stored("live.jar", "live"),
                         stored("sib/s.jar", "sibling"), {"copied.jar", "", 6, 1, false}});
    write_file(files(snaps) / "mods" / "copied.jar", "copied");
    // Answers for a single digest and gives nullopt for the rest, which sends the search on to the
    // other places.
    const BlobFinder finder = [&](rs::Domain, std::string_view digest) -> std::optional<fs::path> {
        if (digest == sha1_of("from-other-root")) return tmp / "other-root" / "blob";
        return std::nullopt;
    };
    // The first sibling folder does not exist; it has to be passed over without ending the search.
    const auto fields = restore_at_blocking(g, snaps, std::nullopt, s, finder, {tmp / "nothing", sibling});
    EXPECT_EQ(fields.version, "1.19");
    EXPECT_EQ(fields.mods_count, 4u);
    EXPECT_EQ(tree(g / "mods"), (std::map<std::string, std::string>{{"copied.jar", "f:copied"},
                                                                    {"live.jar", "f:live"},
                                                                    {"other.jar", "f:from-other-root"},
                                                                    {"sib", "d"},
                                                                    {"sib/s.jar", "f:sibling"}}));

    // Not found: a live file with other bytes, a sibling's file at another
    // path, a copy missing from the snapshot even though the bytes exist.
    const std::pair<ManifestEntry, std::string> refused[] = {
        {stored("changed.jar", "old bytes"), "No source holds mods/changed.jar (" + sha1_of("old bytes") + ")"},
        {stored("elsewhere/moved.jar", "moved"), "No source holds mods/elsewhere/moved.jar (" + sha1_of("moved") + ")"},
        {{"live.jar", "", 4, 1, false}, "No source holds mods/live.jar ()"},
    };
    // The successful restore above replaced the mods folder and dropped this file, so it is put
    // back to give the first case a live file of the right name with the wrong bytes.
    write_file(g / "mods" / "changed.jar", "new bytes");
    for (const auto& [entry, message] : refused) {
        SCOPED_TRACE(entry.path);
        const auto before = tree(g);
        Snapshot bad = manual(snaps, {"config"}, {entry});
        try {
            restore_at_blocking(g, snaps, std::nullopt, bad, finder, {sibling});
            ADD_FAILURE() << "restored";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        // Checked after each refused entry, since the next round starts from the same directory.
        EXPECT_EQ(tree(g), before);
    }
}

TEST_F(Restoring, AFailureAtTheSecondSwapOrInTheModsLeavesTheGameDirectoryAsItWas) {
    const fs::path snaps = tmp / "snaps";
    const fs::path g = tmp / "game";
    write_file(g / "config" / "x.toml", "live");
    write_file(g / "defaultconfigs" / "d.toml", "live-d");
    write_file(g / "mods" / "old.jar", "old");
    write_file(g / "options.txt", "o");
    const auto before = tree(g);

    // The snapshot's defaultconfigs holds a link to a folder, which no copy takes.
    Snapshot s = manual(snaps, {"config", "defaultconfigs", "kubejs"});
    // config comes first in the captured list and can be copied, so the failure at defaultconfigs
    // leaves one finished swap to take back.
    write_file(files(snaps) / "config" / "x.toml", "snap");
    fs::create_directories(tmp / "a-folder");
    fs::create_directories(files(snaps) / "defaultconfigs");
    fs::create_directory_symlink(tmp / "a-folder", files(snaps) / "defaultconfigs" / "link");
    try {
        restore_at_blocking(g, snaps, std::nullopt, s, {}, {});
        ADD_FAILURE() << "restored";
    } catch (const Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Failed to restore defaultconfigs: ")) << e.what();
    }
    EXPECT_EQ(tree(g), before);

    // A mod whose blob is gone: found out before anything is set aside.
    (void)paths::remove_tree(files(snaps));
    Snapshot m = manual(snaps, {"config"}, {stored("a.jar", "a"), stored("gone.jar", "gone")});
    write_file(files(snaps) / "config" / "x.toml", "snap");
    write_file(tmp / "blobs" / "a", "a");
    // For gone.jar this names a path where no file exists. The finder's answer is therefore not
    // enough by itself: the file has to be there.
    const BlobFinder finder = [&](rs::Domain, std::string_view digest) -> std::optional<fs::path> {
        return tmp / "blobs" / (digest == sha1_of("a") ? "a" : "vanished");
    };
    try {
        restore_at_blocking(g, snaps, std::nullopt, m, finder, {});
        ADD_FAILURE() << "restored";
    } catch (const Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("No source holds mods/gone.jar")) << e.what();
    }
    EXPECT_EQ(tree(g), before);

    // A leftover of an interrupted restore is kept aside and the swap goes on.
    write_file(g / "config.wrenfold-rollback" / "stale", "s");
    write_file(g / "mods.wrenfold-rollback" / "stale", "s");
    // Supplies the missing blob, so the manifest that was refused a moment ago now goes through.
    write_file(tmp / "blobs" / "vanished", "gone");
    restore_at_blocking(g, snaps, std::nullopt, m, finder, {});
    // The stale folders moved to the -1 names, and the plain backup names, which this restore used
    // for itself, are gone again. defaultconfigs and options.txt are not captured here and stay as
    // they were.
    EXPECT_EQ(tree(g), (std::map<std::string, std::string>{{"config", "d"},
                                                          {"config.wrenfold-rollback-1", "d"},
                                                          {"config.wrenfold-rollback-1/stale", "f:s"},
                                                          {"mods.wrenfold-rollback-1", "d"},
                                                          {"mods.wrenfold-rollback-1/stale", "f:s"},
                                                          {"config/x.toml", "f:snap"},
                                                          {"defaultconfigs", "d"},
                                                          {"defaultconfigs/d.toml", "f:live-d"},
                                                          {"mods", "d"},
                                                          {"mods/a.jar", "f:a"},
                                                          {"mods/gone.jar", "f:gone"},
                                                          {"options.txt", "f:o"}}));
}

TEST_F(Restoring, AFailedCommandKeepsTheRecordAndThePendingRollback) {
    make_game();
    const Snapshot s = testing::http::run(create({id, "modpack_update", "before", false, {}}));
    update_game();
    write_pending_blocking({id, "Inst", s.id, "Pack", {}, {}, 7, {}, {}});
    const fs::path snap_files = snapshot_dir(id, s.id) / "files";
    fs::create_directories(tmp / "a-folder");
    fs::create_directories(snap_files / "kubejs");
    fs::create_directory_symlink(tmp / "a-folder", snap_files / "kubejs" / "link");
    const auto before = tree(game_dir());
    // The link added since makes its copies disagree with the manifest.
    const auto answer = ipc::invoke("restore_installation_snapshot", args(s.id));
    // The part before the bar is a code and the rest is detail. With a hand-built snapshot the
    // same kind of link fails at the copy; for one made by create, the comparison with the
    // manifest comes first and nothing has to be reverted.
    EXPECT_TRUE(answer.error_text().starts_with("snapshot.damaged|")) << answer.error_text();
    EXPECT_EQ(tree(game_dir()), before);
    EXPECT_EQ(record().version, "1.21");
    EXPECT_TRUE(read_pending_blocking(id));

    // 12345 is accepted as an id, so the command gets as far as the manifest, which does not exist
    // yet.
    EXPECT_TRUE(ipc::invoke("restore_installation_snapshot", args("12345")).error_text().starts_with("Snapshot manifest unreadable: "));
    // Well-formed JSON that lacks the rest of a manifest gives a different error from a file that
    // cannot be read.
    write_file(snapshot_dir(id, "12345") / "manifest.json", R"({"id":"12345"})");
    EXPECT_TRUE(ipc::invoke("restore_installation_snapshot", args("12345")).error_text().starts_with("Snapshot manifest invalid: "));
}

// A restore whose files are back but whose installation record cannot be
// saved answers that it restored them, not a plain failure; its record stays
// for the next start to write the installation's.
TEST_F(Restoring, ARestoreThatCommittedButCouldNotSaveTheRecordSaysSo) {
    make_game();
    const Snapshot s = testing::http::run(create({id, "modpack_update", "before", false, {}}));
    update_game();
    // A folder where the registry's temporary file goes: its save fails.
    const fs::path blocked = paths::temp_replacing_extension(InstallationConfiguration::get_file_path());
    // A file cannot be written where a folder stands, so the save fails after the game files have
    // already been swapped.
    fs::create_directories(blocked);
    const auto answer = ipc::invoke("restore_installation_snapshot", args(s.id));
    // Its own code sets this apart from a restore that changed nothing; the underlying write error
    // follows the bar.
    EXPECT_TRUE(answer.error_text().starts_with("snapshot.restoredUnrecorded|Failed to write "))
        << answer.error_text();
    EXPECT_EQ(answer.error_class.kind, ErrorKind::File);
    EXPECT_EQ(read_file(game_dir() / "config" / "x.toml"), "x=1");
    EXPECT_EQ(read_file(game_dir() / ".wrenfold-modpack.json"), "lock-1");
    EXPECT_EQ(journal::leftovers(config::folders::operations_dir(), kRestoreKind).size(), 1u);
    fs::remove(blocked);
}

TEST_F(Restoring, ALinkedSavesKeepsItsWorldsThroughCommitAndRevert) {
    const fs::path snaps = tmp / "snaps";
    const fs::path g = tmp / "game";
    // The worlds live outside the game directory and are reached through the link made below, so
    // moving saves aside moves a link and not the worlds.
    write_file(tmp / "worlds" / "w1" / "level.dat", "live world");
    fs::create_directories(g);
    fs::create_directory_symlink(tmp / "worlds", g / "saves");

    // Reverted: the link is back and its worlds are whole.
    Snapshot failing = manual(snaps, {"saves", "kubejs"});
    write_file(files(snaps) / "saves" / "w0" / "level.dat", "snap world");
    fs::create_directories(tmp / "a-folder");
    fs::create_directories(files(snaps) / "kubejs");
    fs::create_directory_symlink(tmp / "a-folder", files(snaps) / "kubejs" / "link");
    EXPECT_THROW(restore_at_blocking(g, snaps, std::nullopt, failing, {}, {}), Error);
    // Coming back as a plain folder holding the same files would not do: it has to be the link
    // itself.
    EXPECT_TRUE(fs::is_symlink(g / "saves"));
    EXPECT_EQ(read_file(tmp / "worlds" / "w1" / "level.dat"), "live world");

    // Committed: the snapshot's saves replace the link, which goes as a link.
    (void)paths::remove_tree(files(snaps) / "kubejs");
    // The same manifest passes now that the folder with the unusable link is gone. kubejs is still
    // captured, but it is absent from both sides.
    restore_at_blocking(g, snaps, std::nullopt, failing, {}, {});
    EXPECT_FALSE(fs::is_symlink(g / "saves"));
    EXPECT_EQ(read_file(g / "saves" / "w0" / "level.dat"), "snap world");
    // Removing the backup has to delete the link without following it; otherwise the commit would
    // wipe the player's worlds.
    EXPECT_EQ(read_file(tmp / "worlds" / "w1" / "level.dat"), "live world");
    EXPECT_FALSE(fs::exists(g / "saves.wrenfold-rollback"));
}

TEST_F(Restoring, ManifestsThatNameOtherPlacesAreRefused) {
    const fs::path snaps = tmp / "snaps";
    const fs::path g = tmp / "game";
    write_file(tmp / "outside" / "keep.txt", "k");
    fs::create_directories(g);
    // A captured name is joined to the game directory, then set aside and replaced, so it has to
    // be one plain component. With ".." it leads out, "a/b" reaches below an entry, and "." or an
    // empty name is the game directory itself.
    for (const auto& captured : std::vector<std::string>{"../outside", "a/b", ".", ""}) {
        SCOPED_TRACE(captured);
        Snapshot s = manual(snaps, {captured});
        EXPECT_THROW(restore_at_blocking(g, snaps, std::nullopt, s, {}, {}), Error);
    }
    // Mod paths are relative to the mods folder: game/mods/../../outside/keep.txt is
    // outside/keep.txt below tmp, a file that exists. The refusal is therefore about the path and
    // not about a missing file.
    Snapshot s = manual(snaps, {"config"}, {{"../../outside/keep.txt", "", 1, 1, false}});
    EXPECT_THROW(restore_at_blocking(g, snaps, std::nullopt, s, {}, {}), Error);
    s = manual(snaps, {"config"});
    // The id is a path component too, so "../1" would name a folder beside the installation's
    // snapshots.
    s.id = "../1";
    try {
        restore_at_blocking(g, snaps, std::nullopt, s, {}, {});
        ADD_FAILURE() << "restored";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid snapshot id");
    }
    EXPECT_EQ(read_file(tmp / "outside" / "keep.txt"), "k");
}

// What a kill left, as the record and the game directory show it, and what
// the next start makes of it.
TEST_F(Restoring, TheNextStartUndoesOnlyWhatAnInterruptedRestoreMovedOrFinishesACommittedOne) {
    const fs::path ops = tmp / "operations";
    const fs::path g = tmp / "game";
    struct Case {
        const char* what;
        // The flag says whether the game had an entry of that name before the restore. If true and
        // a backup exists, the backup replaces the live entry; if true without a backup, the move
        // had not happened and the live entry stays; if false, whatever stands there was put in by
        // the restore and goes.
        std::vector<RestoreStep> steps;
        // Past this point recovery goes forward instead of back: live entries stay, even those
        // whose flag is false, and remaining backups are deleted.
        bool committed;
        std::map<std::string, std::string> left;      // the game directory the kill left
        std::map<std::string, std::string> expected;  // after the next start
    };
    // In the last case config has no backup left while mods still has one, as when a kill lands in
    // the middle of the cleanup. Recovery has to accept both.
    const Case cases[] = {
        {"config half copied in",
         {{"config", true}},
         false,
         {{"config", "d"}, {"config/a", "f:snap"}, {"config.wrenfold-rollback", "d"},
          {"config.wrenfold-rollback/a", "f:live"}, {"config.wrenfold-rollback/b", "f:live"}},
         {{"config", "d"}, {"config/a", "f:live"}, {"config/b", "f:live"}}},
        {"killed before the move: the live entry is the player's",
         {{"config", true}, {"saves", true}},
         false,
         {{"config", "d"}, {"config/a", "f:snap"}, {"config.wrenfold-rollback", "d"},
          {"config.wrenfold-rollback/a", "f:live"}, {"saves", "d"}, {"saves/w", "f:world"}},
         {{"config", "d"}, {"config/a", "f:live"}, {"saves", "d"}, {"saves/w", "f:world"}}},
        {"an entry the player had not: what was put in goes",
         {{"config", true}, {"kubejs", false}},
         false,
         {{"config", "d"}, {"config/a", "f:snap"}, {"config.wrenfold-rollback", "d"},
          {"config.wrenfold-rollback/a", "f:live"}, {"kubejs", "d"}, {"kubejs/s.js", "f:snap"},
          {"options.txt", "f:mine"}},
         {{"config", "d"}, {"config/a", "f:live"}, {"options.txt", "f:mine"}}},
        {"a lock file set aside",
         {{".wrenfold-modpack.json", true}},
         false,
         {{".wrenfold-modpack.json", "f:lock-snap"}, {".wrenfold-modpack.json.wrenfold-rollback", "f:lock-live"}},
         {{".wrenfold-modpack.json", "f:lock-live"}}},
        {"past the commit point: the backups go",
         {{"config", true}, {"kubejs", false}, {"mods", true}},
         true,
         {{"config", "d"}, {"config/a", "f:snap"}, {"kubejs", "d"}, {"mods", "d"}, {"mods/m.jar", "f:snap"},
          {"mods.wrenfold-rollback", "d"}, {"mods.wrenfold-rollback/m.jar", "f:live"}},
         {{"config", "d"}, {"config/a", "f:snap"}, {"kubejs", "d"}, {"mods", "d"}, {"mods/m.jar", "f:snap"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)paths::remove_tree(g);
        fs::create_directories(g);
        // Reads the notation of tree backwards: "d" makes a folder, and "f:snap" loses its first
        // two characters and becomes a file holding "snap".
        for (const auto& [rel, what] : c.left) {
            if (what == "d")
                fs::create_directories(g / rel);
            else
                write_file(g / rel, what.substr(2));
        }
        RestoreRecord r;
        // installation_id is not set, so these cases concern files alone; the next test covers the
        // installation's record.
        r.game_dir = g.string();
        r.snapshot_id = "1";
        r.steps = c.steps;
        r.committed = c.committed;
        // The record's file outlives the Entry that wrote it, and together with the directory it
        // is all that recovery has to go on.
        journal::Entry::begin(ops, kRestoreKind, r);  // dropped, as a kill would
        recover_interrupted_restores(ops);
        EXPECT_EQ(tree(g), c.expected);
        // A handled record has to go, or the following start would act on it again when the
        // entries may have changed.
        EXPECT_TRUE(journal::leftovers(ops, kRestoreKind).empty());
    }

    // An unreadable record goes and touches nothing.
    write_file(g / "config.wrenfold-rollback" / "a", "x");
    write_file(ops / "restore-broken.json", "{");
    const auto before = tree(g);
    recover_interrupted_restores(ops);
    // Without readable steps there is no telling whether the backup is the player's only copy, so
    // it stays under its name.
    EXPECT_EQ(tree(g), before);
    EXPECT_TRUE(journal::leftovers(ops, kRestoreKind).empty());
}

TEST_F(Restoring, AFinishedRestoreWritesTheRecordUnlessItChangedSince) {
    const fs::path ops = tmp / "operations";
    fs::create_directories(game_dir());
    const Installation now = record();
    RestoreRecord r;
    r.game_dir = game_dir().string();
    r.snapshot_id = "1";
    r.installation_id = id;
    r.committed = true;
    // Recovery compares this with the installation's present fields and writes after only if they
    // still match. Here they do, as nothing changed since now was read.
    r.before = RestoredFields::of(now);
    r.after = RestoredFields{"1.19", "release", std::nullopt, std::nullopt, 4};
    journal::Entry::begin(ops, kRestoreKind, r);
    recover_interrupted_restores(ops);
    EXPECT_EQ(record().version, "1.19");
    EXPECT_FALSE(record().linked_modpack);
    EXPECT_EQ(record().mods_count, 4u);
    // The recovered fields have to reach the saved file as well as the registry.
    EXPECT_EQ(json::from_text<InstallationConfiguration>(read_file(InstallationConfiguration::get_file_path()))
                  .installations.front()
                  .version,
              "1.19");

    // Changed after the restore by something else: left as it is.
    r.before = RestoredFields::of(now);
    // The registry holds 1.19 from the recovery above while before still describes the earlier
    // state, so the two differ and 1.18 is not written. The record is dropped all the same.
    r.after = RestoredFields{"1.18", "release", std::nullopt, std::nullopt, 2};
    journal::Entry::begin(ops, kRestoreKind, r);
    recover_interrupted_restores(ops);
    EXPECT_EQ(record().version, "1.19");
    EXPECT_TRUE(journal::leftovers(ops, kRestoreKind).empty());
}

TEST_F(Restoring, ARestoreLeavesNoRecordAndAFailedOneNothingSetAside) {
    make_game();
    const Snapshot s = testing::http::run(create({id, "modpack_update", "before", false, {}}));
    update_game();
    const auto answer = ipc::invoke("restore_installation_snapshot", args(s.id));
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    EXPECT_TRUE(journal::leftovers(config::folders::operations_dir(), kRestoreKind).empty());

    // A file where the records' folder should be: refused before any change.
    update_game();
    // Taken after a second update_game, so that there is again something for the restore to
    // change.
    const auto before = tree(game_dir());
    (void)paths::remove_tree(config::folders::operations_dir());
    // With a file in the folder's place no record can be written. A restore without one could not
    // be undone after a kill, so it has to stop before its first move.
    write_file(config::folders::operations_dir(), "in the way");
    const auto refused = ipc::invoke("restore_installation_snapshot", args(s.id));
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(tree(game_dir()), before);
    EXPECT_EQ(record().version, "1.21");
    fs::remove(config::folders::operations_dir());
}

TEST_F(Restoring, ACopyThatLostItsBytesIsRefusedBeforeAnythingIsSetAside) {
    // What a power cut leaves of copies that were never written back: the
    // names with fewer bytes, or none.
    const fs::path blob_a = rs::store_path_in(root(), rs::Domain::Mods, sha1_of("jar-a"));
    const struct {
        const char* what;
        // Picks the file to empty: one of the snapshot's own copies, or the shared blob, for which
        // the argument is not needed.
        std::function<fs::path(const fs::path& files)> damage;
        const char* error;
    } cases[] = {
        {"a world file", [](const fs::path& f) { return f / "saves" / "w" / "level.dat"; }, "snapshot.damaged|"},
        {"a config file", [](const fs::path& f) { return f / "config" / "deep" / "y.toml"; }, "snapshot.damaged|"},
        {"the lock file", [](const fs::path& f) { return f / ".wrenfold-modpack.json"; }, "snapshot.damaged|"},
        {"a stored mod", [&](const fs::path&) { return blob_a; }, "No source holds mods/a.jar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make_game();
        // Taken with true so that the saves are included; the first case needs a copy of level.dat
        // to damage.
        const Snapshot s = testing::http::run(create({id, "modpack_update", "before", true, {}}));
        // The name stays and the bytes go, so checking that the file exists would not notice the
        // damage.
        fs::resize_file(c.damage(snapshot_dir(id, s.id) / "files"), 0);
        // This also deletes the live a.jar, so once its blob is emptied no source holds those
        // bytes.
        update_game();
        // Progress made after the snapshot, which a restore that set saves aside too early would
        // put at risk.
        write_file(game_dir() / "saves" / "w" / "level.dat", "world, played on");
        const auto before = tree(game_dir());

        const auto answer = ipc::invoke("restore_installation_snapshot", args(s.id));
        EXPECT_FALSE(answer.ok());
        EXPECT_TRUE(answer.error_text().starts_with(c.error)) << answer.error_text();
        EXPECT_EQ(tree(game_dir()), before);
        EXPECT_EQ(record().version, "1.21");
        EXPECT_TRUE(journal::leftovers(config::folders::operations_dir(), kRestoreKind).empty());
        // The next round starts without this blob, so its create has to store the bytes of a.jar
        // afresh instead of finding an emptied file under their digest.
        fs::remove(blob_a);
    }
}

TEST_F(Restoring, ALeftoverAtABackupNameIsKeptUnderAFreeName) {
    make_game();
    const Snapshot s = testing::http::run(create({id, "modpack_update", "before", false, {}}));
    update_game();
    // An older run's backup of the player's own config, and one moved aside before it.
    write_file(game_dir() / "config.wrenfold-rollback" / "player.toml", "mine");
    // Takes the first free name, so the leftover has to move on to -2 and must not overwrite this
    // folder.
    write_file(game_dir() / "config.wrenfold-rollback-1" / "older.toml", "older");

    const auto answer = ipc::invoke("restore_installation_snapshot", args(s.id));
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    EXPECT_EQ(read_file(game_dir() / "config" / "x.toml"), "x=1");
    EXPECT_EQ(read_file(game_dir() / "config.wrenfold-rollback-1" / "older.toml"), "older");
    EXPECT_EQ(read_file(game_dir() / "config.wrenfold-rollback-2" / "player.toml"), "mine");
    // The restore needs the plain name for its own backup of config and deletes that backup when
    // it is done. Had the leftover stayed there, the player's files would have gone with it.
    EXPECT_FALSE(fs::exists(game_dir() / "config.wrenfold-rollback"));
}

}  // namespace
}  // namespace wrenfold::installation::snapshot
