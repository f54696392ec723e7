/*
 * Checks how a modpack install that was cut short is found again and undone. The first test feeds
 * records straight to installation_of() over an in-memory list; the fixture's tests go through the
 * registry, the game folders and the record files in staging_root(). Recovery matches leftover
 * records to installations and decides from the pack lock and the made_its_folder flag what goes
 * and what stays. A live InstallJournal is used in the order begin(), adding(), finish(), and its
 * record stays on disk until finish().
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installation/commands.hpp"
#include "installation/fixture.hpp"
#include "modification/modpacks/journal.hpp"
#include "modification/modpacks/lock.hpp"
#include "modification/modpacks/staging.hpp"
#include "platform/json/codec.hpp"
#include "platform/paths/remove_tree.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::modification::modpacks {
namespace {

namespace fs = std::filesystem;
using installation::model::Installation;

Installation linked(std::string id, installation::model::u128 created, std::string project, std::string version) {
    auto i = Installation::make(id, "1.20.1");
    i.id = std::move(id);
    i.create_time = created;
    i.linked_modpack = LinkedModpack{"modrinth", std::move(project), std::move(version), "P", {}, {}, {}, {}};
    return i;
}

TEST(InstallJournalMatch, NamesOneInstallationOfItsPackAndCreationTimeOrNone) {
    auto plain = Installation::make("plain", "1.20.1");
    plain.create_time = 7;
    // a and c share time 7 but not the version, a and b the version but not the time, and the
    // twins differ in id alone. The entry without a link also has time 7, so time alone would fit
    // three.
    const std::vector<Installation> all = {linked("a", 7, "pack", "v1"), linked("b", 8, "pack", "v1"),
                                           linked("c", 7, "pack", "v2"), linked("twin", 9, "pack", "v1"),
                                           linked("twin2", 9, "pack", "v1"), plain};
    struct Case {
        InstallRecord record;
        std::optional<std::string> found;
    };
    // Fields are id, creation time, source, project and version. Without an id the rest must
    // single out one installation: time 7 with v1 leaves a, while time 9 leaves two and so none.
    // An id settles that tie, but cannot override a mismatch: b was created at 8, not 7.
    const std::vector<Case> cases = {
        {{"a", 7, "modrinth", "pack", "v1"}, "a"},
        {{std::nullopt, 7, "modrinth", "pack", "v1"}, "a"},
        {{std::nullopt, 8, "modrinth", "pack", "v1"}, "b"},
        {{std::nullopt, 7, "modrinth", "pack", "v2"}, "c"},
        // The id and the pack must agree: another installation of that id is not it.
        {{"b", 7, "modrinth", "pack", "v1"}, std::nullopt},
        {{"gone", 7, "modrinth", "pack", "v1"}, std::nullopt},
        {{std::nullopt, 7, "curseforge", "pack", "v1"}, std::nullopt},
        {{std::nullopt, 7, "modrinth", "other", "v1"}, std::nullopt},
        {{std::nullopt, 6, "modrinth", "pack", "v1"}, std::nullopt},
        // Two candidates: none is touched.
        {{std::nullopt, 9, "modrinth", "pack", "v1"}, std::nullopt},
        {{"twin2", 9, "modrinth", "pack", "v1"}, "twin2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(installation_of(c.record, all), c.found) << json::to_text(c.record);
}

class InstallRecovery : public testing::InstallationTest {
  protected:
    void TearDown() override {
        (void)paths::remove_tree(staging_root());
        InstallationTest::TearDown();
    }
    // Each with a creation time of its own, as installs a moment apart have.
    Installation add(const std::string& name, const std::string& version) {
        // Project and version are the same for all of them, so with equal times a record without
        // an id would fit several installations and match none.
        auto i = linked(name, 1000 + added_++, "pack", version);
        return installation::add_installation(i);
    }
    int added_ = 0;
    static fs::path record(const std::string& name, const InstallRecord& r) {
        fs::create_directories(staging_root());
        // Written directly and not through InstallJournal, which makes it a leftover and not a
        // record this process is writing.
        testing::write_file(staging_root() / name, json::to_text(r));
        return staging_root() / name;
    }
    static InstallRecord of(const Installation& i, bool with_id, bool made_its_folder = true) {
        return {with_id ? std::optional(i.id) : std::nullopt, i.create_time, "modrinth", "pack",
                i.linked_modpack->version_id, made_its_folder};
    }
    static bool registered(const std::string& id) { return installation::get_installation(id).has_value(); }
};

// An installation is unregistered when a leftover record matches it and its lock does not show the
// recorded version. Its folder is deleted only if the record says the install made it.
TEST_F(InstallRecovery, CutShortInstallsGoCompleteOnesAndOthersStay) {
    const Installation cut = add("Cut", "v1");
    const Installation unnamed = add("Unnamed", "v1");
    const Installation complete = add("Complete", "v1");
    const Installation other = add("Other", "v1");
    const Installation running = add("Running", "v1");
    // Cut short in a folder that was there before: the player's world in it stays.
    const Installation adopted = add("Adopted", "v1");
    testing::write_file(cut.game_directory_path() / "mods" / "a.jar", "half");
    testing::write_file(adopted.game_directory_path() / "mods" / "a.jar", "half");
    testing::write_file(adopted.game_directory_path() / "saves" / "w" / "level.dat", "world");
    // Record and lock both say v1, so this install had finished and only its record is left over.
    testing::write_file(complete.game_directory_path() / kLockFileName, R"({"version_id":"v1","files":[]})");
    // A lock alone does not prove completion: this one says v0 while the record says v1, so Cut
    // still counts as cut short.
    testing::write_file(cut.game_directory_path() / kLockFileName, R"({"version_id":"v0","files":[]})");
    testing::write_file(other.game_directory_path() / "saves" / "w" / "level.dat", "world");

    const fs::path r_cut = record("install-1.json", of(cut, true));
    // Without an id, as a record stands between begin() and adding(); the creation time, 1001
    // here, has to find it.
    const fs::path r_unnamed = record("install-2.json", of(unnamed, false));
    const fs::path r_complete = record("install-3.json", of(complete, true));
    const fs::path r_gone = record("install-4.json", {"Vanished", 1, "modrinth", "pack", "v1"});
    // Text that does not parse must not stop recovery: the file is dropped and the other records
    // are still handled.
    testing::write_file(staging_root() / "install-5.json", "{not json");
    testing::write_file(staging_root() / "install-6.txt", "not a record");
    const fs::path r_adopted = record("install-7.json", of(adopted, true, false));
    // A record of an older version says nothing of the folder: it is kept.
    const Installation older = add("Older", "v1");
    // Erasing the key from a current record keeps the other fields matching, so only the missing
    // flag is tested.
    nlohmann::json old_record = nlohmann::json::parse(json::to_text(of(older, true)));
    old_record.erase("made_its_folder");
    testing::write_file(staging_root() / "install-8.json", old_record.dump());
    // A record this process is writing is never taken for a leftover.
    auto journal = InstallJournal::begin(running);
    journal.adding(running);
    EXPECT_FALSE(journal.made_its_folder()) << "add() made it already";

    recover_interrupted_installs(staging_root());

    EXPECT_FALSE(registered(cut.id));
    EXPECT_FALSE(fs::exists(cut.game_directory_path()));
    EXPECT_FALSE(registered(unnamed.id));
    EXPECT_TRUE(registered(complete.id));
    EXPECT_TRUE(registered(other.id));
    EXPECT_EQ(testing::read_file(other.game_directory_path() / "saves" / "w" / "level.dat"), "world");
    EXPECT_TRUE(registered(running.id));
    EXPECT_FALSE(registered(adopted.id));
    EXPECT_EQ(testing::read_file(adopted.game_directory_path() / "saves" / "w" / "level.dat"), "world");
    EXPECT_FALSE(registered(older.id));
    EXPECT_TRUE(fs::is_directory(older.game_directory_path()));
    // Handled records go whatever the outcome, even for Complete, or the next recovery would weigh
    // them again.
    for (const fs::path& gone : {r_cut, r_unnamed, r_complete, r_gone, staging_root() / "install-5.json", r_adopted,
                                 staging_root() / "install-8.json"})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_TRUE(fs::exists(staging_root() / "install-6.txt"));

    std::vector<fs::path> left;
    // The journal picks its own file name, so its record is found by prefix and extension.
    for (const auto& e : fs::directory_iterator(staging_root()))
        if (e.path().filename().string().starts_with("install-") && e.path().extension() == ".json") left.push_back(e.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(json::from_text<InstallRecord>(testing::read_file(left[0])).installation_id, running.id);
    journal.finish();
    EXPECT_FALSE(fs::exists(left[0]));
}

// adding() looks for the folder on disk: Fresh has none yet and gives true, Taken has one and
// gives false. Neither is passed to add_installation(), which would make the folder first.
TEST_F(InstallRecovery, TheRecordSaysWhetherTheInstallMakesItsFolder) {
    // The one record there is.
    const auto on_disk = [] {
        // Takes the first match, which is the right one because each journal below is finished
        // before the next begins.
        for (const auto& e : fs::directory_iterator(staging_root()))
            if (e.path().filename().string().starts_with("install-"))
                return json::from_text<InstallRecord>(testing::read_file(e.path()));
        return InstallRecord{};
    };
    auto fresh = linked("Fresh", 1, "pack", "v1");
    auto taken = linked("Taken", 2, "pack", "v1");
    fs::create_directories(taken.game_directory_path() / "saves" / "w");

    auto made = InstallJournal::begin(fresh);
    made.adding(fresh);
    EXPECT_TRUE(made.made_its_folder());
    EXPECT_EQ(on_disk().installation_id, "Fresh");
    EXPECT_TRUE(on_disk().made_its_folder);
    made.finish();

    auto adopted = InstallJournal::begin(taken);
    adopted.adding(taken);
    EXPECT_FALSE(adopted.made_its_folder());
    EXPECT_EQ(on_disk().installation_id, "Taken");
    EXPECT_FALSE(on_disk().made_its_folder);
    adopted.finish();

    // An id that cannot be a folder refuses the add before anything is made.
    auto bad = linked("a/b", 3, "pack", "v1");
    auto refused = InstallJournal::begin(bad);
    // The throw leaves the record from begin() without an id, and finish() is still called to end
    // the journal.
    EXPECT_THROW(refused.adding(bad), std::exception);
    EXPECT_EQ(on_disk().installation_id, std::nullopt);
    refused.finish();
}

}  // namespace
}  // namespace wrenfold::modification::modpacks
