/*
 * Checks the steps that take an installed modpack to another version: comparing the locked mods
 * with the target's entries, clearing the mods folder, listing what the pack will write, and
 * dropping records of updates that were cut short. The folder tests run in a temporary game folder
 * and compare sorted listings, so they see leftovers as well as missing files. The order of calls
 * matters there: prepare_mods_dir clears the way and returns the names of switched-off mods, the
 * installation writes, and disable_mod_file then switches those names off again.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/folders.hpp"
#include "installation/snapshot/restore_journal.hpp"
#include "modification/modpacks/mods_dir.hpp"
#include "modification/modpacks/update.hpp"
#include "modification/modpacks/update_plan.hpp"
#include "platform/journal/journal.hpp"
#include "support/http/run.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::modification::modpacks {
namespace {

namespace fs = std::filesystem;
using Opt = std::optional<std::string>;

PackEntry entry(std::string path, Opt project, Opt version, std::string name = "") {
    return PackEntry{.path = std::move(path), .name = std::move(name), .project_id = std::move(project),
                     .version_id = std::move(version), .source = "modrinth"};
}

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    // With the error code a folder that does not exist gives an empty list instead of an
    // exception, so a test fails on its own comparison.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ModpackDiff, AddedUpdatedRemovedAndTheirLabels) {
    const std::vector<LockedFile> current{
        {"mods/same.jar", "Same", "S", "s1"},
        {"mods/renamed-1.jar", "Renamed", "R", "r1"},
        {"mods/bumped.jar", "", "B", "b1"},
        {"mods/loose.jar", "Loose", "", "l1"},
        {"mods/gone-a.jar", "Gone A", "G", "g1"},
        {"mods/gone-b.jar", "Gone B", "G", "g2"},
        {"mods/blank.jar", "", "K", "k1"},
    };
    // Only files directly in mods/ count as mods: config/ignored.toml and mods/sub/nested.jar are
    // new here, yet neither shows up in the added list.
    const std::vector<PackEntry> target{
        entry("mods/same.jar", "S", "s1", "same"),
        entry("mods/renamed-2.jar", "R", "r1", "renamed"),
        entry("mods/bumped.jar", "B", "b2", "bumped-new"),
        entry("mods/loose.jar", std::nullopt, "l2", "loose"),
        entry("mods/fresh.jar", "F", "f1", "fresh"),
        entry("config/ignored.toml", "C", "c1", "ignored"),
        entry("mods/sub/nested.jar", "N", "n1", "nested"),
    };
    // The cache is keyed by bare file name. Its labels are trimmed, and a blank name, an empty
    // version or "?" counts as no label.
    const ModCache cache{
        {"renamed-1.jar", {.name = "  Renamed Mod ", .version = " 1.0 "}},
        {"bumped.jar", {.name = " ", .version = "?"}},
        {"gone-a.jar", {.name = "Gone A Mod", .version = ""}},
        {"blank.jar", {.name = "", .version = "2.0"}},
    };
    const PackDiff d = diff_pack(current, target, cache);
    EXPECT_EQ(d.added, (std::vector<ModpackModChange>{{"fresh", "fresh.jar", std::nullopt, "f1", std::nullopt}}));
    // Entries pair up by project id, so renamed-1.jar and renamed-2.jar are one mod. Its version
    // stays r1, and the changed file name alone makes it an update. The last field is the
    // installed version label from the cache.
    EXPECT_EQ(d.updated, (std::vector<ModpackModChange>{
                             {"Renamed Mod", "renamed-2.jar", "r1", "r1", "1.0"},
                             // blank cache name: the lock's name is empty too, so the target's
                             {"bumped-new", "bumped.jar", "b1", "b2", std::nullopt},
                             // empty project id: matched by file name
                             {"Loose", "loose.jar", "l1", "l2", std::nullopt},
                         }));
    // Gone B has no cache record and keeps the lock's name. blank.jar has no name in the lock or
    // the cache, and a removed mod has no target entry to borrow one from, so its name stays
    // empty.
    EXPECT_EQ(d.removed, (std::vector<ModpackModChange>{
                             {"Gone A Mod", "gone-a.jar", "g1", std::nullopt, std::nullopt},
                             {"Gone B", "gone-b.jar", "g2", std::nullopt, std::nullopt},
                             {"", "blank.jar", "k1", std::nullopt, "2.0"},
                         }));

    EXPECT_EQ(installed_label(cache, "mods\\renamed-1.jar"), (std::pair<Opt, Opt>{"Renamed Mod", "1.0"}));
    EXPECT_EQ(installed_label(cache, "absent.jar"), (std::pair<Opt, Opt>{}));
    EXPECT_EQ(file_name_of("a/b\\c.jar"), "c.jar");
    EXPECT_EQ(file_name_of("c.jar"), "c.jar");

    const PackDiff same = diff_pack({current[0]}, {target[0], target[5]}, {});
    EXPECT_TRUE(same.added.empty() && same.updated.empty() && same.removed.empty());
}

// Gives each test its own game folder. The mods path is built from game, so game has to stay
// declared first.
class ModsDirPreparation : public ::testing::Test {
  protected:
    void put(const std::string& rel, const std::string& text = "x") { testing::write_file(game / rel, text); }
    testing::TempDir game{"mods-dir"};
    fs::path mods = game / "mods";
};

TEST_F(ModsDirPreparation, KeepsUnchangedRemovesOldMovesCollisionsAndNotesSwitchedOff) {
    put("mods/keep.jar", "keep");
    put("mods/keep-off.jar.disabled", "keep off");
    put("mods/old.jar", "old");
    put("mods/bump-1.jar.disabled", "bump off");
    put("mods/dropped.jar.disabled", "dropped");
    put("mods/mine.jar", "user's own");
    put("mods/collide.jar", "user's collide");
    const std::vector<LockedFile> current{
        {"mods/keep.jar", "k", "K", "k1"},         {"mods/keep-off.jar", "ko", "KO", "ko1"},
        {"mods/old.jar", "o", "O", "o1"},          {"mods/bump-1.jar", "b", "B", "b1"},
        {"mods/dropped.jar", "d", "D", "d1"},
    };
    // Same project and version means keep. old.jar keeps its name but goes from o1 to o2, so the
    // old bytes must go. collide.jar is new to the pack while the user already has a file of that
    // name.
    const std::vector<PackEntry> target{
        entry("mods/keep.jar", "K", "k1"),     entry("mods/keep-off.jar", "KO", "ko1"),
        entry("mods/old.jar", "O", "o2"),      entry("mods/bump-2.jar", "B", "b2"),
        entry("mods/collide.jar", "C", "c1"),
    };
    const auto again = prepare_mods_dir(game.path(), current, target, false);
    // The names are those the installation will write: bump-1.jar was switched off, so its
    // successor bump-2.jar is returned. dropped.jar has no successor and is left out.
    EXPECT_EQ(again, (std::vector<std::string>{"keep-off.jar", "bump-2.jar"}));
    EXPECT_EQ(files_in(mods), (std::vector<std::string>{"keep-off.jar.disabled", "keep.jar", "mine.jar"}));
    const auto backups = files_in(game / ".wrenfold-user-backup");
    // Just the user's colliding file is backed up; locked files that are replaced or dropped are
    // deleted with no copy.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(backups[0].ends_with("/collide.jar")) << backups[0];
    EXPECT_EQ(testing::read_file(game / ".wrenfold-user-backup" / backups[0]), "user's collide");

    // What the installation then writes is switched off again; a name it did not produce is left alone.
    put("mods/keep-off.jar", "new copy");
    put("mods/bump-2.jar", "new bump");
    // keep-off.jar.disabled is still there from before, so switching off must replace it: the old
    // "keep off" text gives way to "new copy".
    for (const auto& name : again) disable_mod_file(mods, name);
    disable_mod_file(mods, "never-made.jar");
    EXPECT_EQ(files_in(mods), (std::vector<std::string>{"bump-2.jar.disabled", "keep-off.jar.disabled", "keep.jar",
                                                        "mine.jar"}));
    EXPECT_EQ(testing::read_file(mods / "keep-off.jar.disabled"), "new copy");

    // The store links one file under both names: the switched-on name still goes.
    fs::remove(mods / "keep-off.jar.disabled");
    put("mods/keep-off.jar", "stored");
    // On POSIX systems renaming one hard link onto another link of the same file succeeds and does
    // nothing, so a plain rename would leave keep-off.jar switched on.
    fs::create_hard_link(mods / "keep-off.jar", mods / "keep-off.jar.disabled");
    disable_mod_file(mods, "keep-off.jar");
    EXPECT_FALSE(fs::exists(mods / "keep-off.jar"));
    EXPECT_EQ(testing::read_file(mods / "keep-off.jar.disabled"), "stored");
}

TEST_F(ModsDirPreparation, WithoutALockTheWholeFolderIsMovedAside) {
    put("mods/mine.jar", "mine");
    put("mods/other.jar.disabled", "other");
    // The true stands for having no lock. The file lists then do not decide what stays, and no
    // names come back to be switched off, not even for other.jar.disabled.
    EXPECT_TRUE(prepare_mods_dir(game.path(), {{"mods/mine.jar", "m", std::nullopt, std::nullopt}},
                                 {entry("mods/mine.jar", "M", "m1")}, true)
                    .empty());
    EXPECT_FALSE(fs::exists(mods));
    const auto backups = files_in(game / ".wrenfold-user-backup");
    ASSERT_EQ(backups.size(), 2u);
    EXPECT_TRUE(backups[0].ends_with("/mods/mine.jar")) << backups[0];
    EXPECT_TRUE(backups[1].ends_with("/mods/other.jar.disabled")) << backups[1];
    // Nothing to move is no error.
    EXPECT_TRUE(prepare_mods_dir(game.path(), {}, {}, true).empty());
}

TEST_F(ModsDirPreparation, FailuresNameTheFile) {
    // A folder where the old file should be cannot be removed as a file.
    put("mods/stuck.jar/inner", "x");
    try {
        prepare_mods_dir(game.path(), {{"mods/stuck.jar", "s", "S", "s1"}}, {}, false);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Failed to remove ")) << e.what();
        EXPECT_EQ(e.subject(), (mods / "stuck.jar").string());
        EXPECT_EQ(e.error_kind(), ErrorKind::File);
    }
    // A file where the backup folder should be.
    put("mods/in-the-way.jar", "user");
    put(".wrenfold-user-backup", "not a folder");
    try {
        move_aside(mods, game.path(), "in-the-way.jar");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Failed to prepare a backup in ")) << e.what();
        EXPECT_TRUE(e.subject().starts_with((game.path() / ".wrenfold-user-backup").string())) << e.subject();
        EXPECT_EQ(e.error_kind(), ErrorKind::File);
    }
    // Making the backup folder comes before the move, so a failure there leaves the user's file in
    // place with its content.
    EXPECT_EQ(testing::read_file(mods / "in-the-way.jar"), "user");
    try {
        prepare_mods_dir(game.path(), {}, {}, true);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Failed to clear the mods folder ")) << e.what();
        EXPECT_EQ(e.subject(), mods.string());
        EXPECT_EQ(e.error_kind(), ErrorKind::File);
    }
    EXPECT_TRUE(fs::exists(mods / "in-the-way.jar"));
}

TEST(ModpackPackWrites, EntriesThenConfinedOverrideRemainders) {
    testing::TempDir tmp{"pack-writes"};
    // Two names start with an override folder but climb out of it: overrides/sub/../../up.txt goes
    // up two levels from sub and lands beside overrides. They must not appear among the writes.
    testing::zip::write_zip(tmp / "p.zip", {{"modrinth.index.json", "{}"},
                                            {"overrides/", ""},
                                            {"overrides/config/a.cfg", "a"},
                                            {"overrides/../escape.txt", "x"},
                                            {"overrides/sub/../../up.txt", "x"},
                                            {"client-overrides/overrides/b.txt", "b"},
                                            {"overrides/options.txt", "o"},
                                            {"/abs/overrides/x", "x"}});
    const std::string bytes = testing::read_file(tmp / "p.zip");
    const std::vector<PackEntry> entries{entry("mods/a.jar", "A", "a1")};
    // Just the leading override folder is cut off, so client-overrides/overrides/b.txt becomes
    // overrides/b.txt. The files follow the zip's order, which is why options.txt from overrides
    // comes last.
    EXPECT_EQ(pack_writes(entries, bytes, {"overrides", "client-overrides"}),
              (std::vector<std::string>{"mods/a.jar", "config/a.cfg", "overrides/b.txt", "options.txt"}));
    // Bytes that are no zip add nothing and raise nothing; the entries are still listed.
    EXPECT_EQ(pack_writes(entries, "not a zip", {"overrides"}), (std::vector<std::string>{"mods/a.jar"}));
}

TEST(ModpackUpdateRecovery, RecordsThatNameNothingToRecoverGoAndTouchNothing) {
    const fs::path ops = config::folders::operations_dir();
    testing::write_file(ops / "update-broken.json", "{");
    // The record is well formed but names an installation that does not exist, so there is nothing
    // to restore.
    UpdateRecord gone{.installation_id = "No Such Installation", .from_version_id = "v1",
                      .target = {.mc_version = "1.20.1", .version_id = "v2"}};
    journal::Entry::begin(ops, kUpdateKind, gone);  // dropped, as a kill would
    // Held by an update of this process: not a leftover.
    journal::Entry running = journal::Entry::begin(ops, kUpdateKind, gone);
    testing::http::run(recover_interrupted_updates());
    EXPECT_EQ(journal::leftovers(ops, kUpdateKind), std::vector<fs::path>{});
    // The file of a running update must last until finish, or a crash later on would leave no
    // trace to recover from.
    EXPECT_TRUE(fs::exists(running.path()));
    running.finish();
    EXPECT_EQ(json::from_text<UpdateRecord>(json::to_text(gone)), gone);
}

}  // namespace
}  // namespace wrenfold::modification::modpacks
