// Imports cut short: what the next start undoes from their records, and what
// an import refuses before it makes anything.

#include <gtest/gtest.h>

#include "config/folders.hpp"
#include "import_fixture.hpp"
#include "installation/commands.hpp"
#include "installation/import/common.hpp"
#include "installation/import/recovery.hpp"
#include "support/log_capture.hpp"
#include "support/small_disk.hpp"

namespace wrenfold::testing {
namespace {

namespace imp = installation::import;
namespace recovery = imp::recovery;
using installation::Installation;

class ImportRecovery : public ImportTest {
  protected:
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(config::folders::operations_dir(), ec);
        ImportTest::TearDown();
    }
    bool registered(const std::string& id) {
        for (const auto& i : registry_copy().installations)
            if (i.id == id) return true;
        return false;
    }
    std::vector<fs::path> records() { return journal::leftovers(config::folders::operations_dir(), "import"); }
};

TEST_F(ImportRecovery, TheNextStartTakesBackOnlyWhatTheImportMade) {
    struct Case {
        const char* id;
        bool registered;  // the registry was saved before the kill
        bool made_its_folder;
        bool later_installation = false;  // the id now belongs to an installation made after
        bool stays_registered = false;
        bool folder_stays = false;
    };
    const Case cases[] = {
        {"Registered", true, true},
        {"Registered into a folder that was there", true, false, false, false, true},
        {"Killed before the registry was saved", false, true},
        {"Unregistered, into a folder that was there", false, false, false, false, true},
        {"Taken by a later installation", true, true, true, true, true},
    };
    for (const auto& c : cases) {
        auto record = Installation::make(c.id, "1.21");
        const fs::path folder = installs / c.id;
        write_file(folder / "saves" / "W" / "level.dat", "world");
        if (c.registered) record = installation::add_installation(record);
        if (c.later_installation) record.create_time -= 1;
        journal::Entry entry = recovery::begin({record.id, record.create_time, c.made_its_folder});
        // Dropped unfinished, as a kill leaves it.
    }
    write_file(config::folders::operations_dir() / "import-unreadable.json", "{");
    // A running import's record is its own.
    journal::Entry running = recovery::begin({"Running", 1, true});
    write_file(installs / "Running" / "mods" / "a.jar", "a");

    recovery::recover_interrupted_imports(config::folders::operations_dir());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(registered(c.id), c.stays_registered);
        EXPECT_EQ(fs::exists(installs / c.id), c.folder_stays);
        if (c.folder_stays) { EXPECT_EQ(read_file(installs / c.id / "saves" / "W" / "level.dat"), "world"); }
    }
    EXPECT_EQ(records(), std::vector<fs::path>{});
    EXPECT_EQ(read_file(installs / "Running" / "mods" / "a.jar"), "a");
    EXPECT_TRUE(fs::exists(running.path()));
    running.finish();
}

TEST_F(ImportRecovery, ARecordTheRegistryCannotHoldIsRefusedBeforeAnythingIsMade) {
    write_file(tmp / "src" / "mods" / "a.jar", "a");
    auto record = Installation::make("Caf\xe9", "1.21");
    record.id.clear();
    try {
        (void)imp::common::install(record, tmp / "src", {}, false);
        ADD_FAILURE() << "imported";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot import \"Caf\xEF\xBF\xBD\": invalid UTF-8 in a string value");
    }
    EXPECT_EQ(registry_copy().installations.size(), 0u);
    EXPECT_FALSE(fs::exists(installs / "Caf\xe9"));
    EXPECT_FALSE(fs::exists(installs / "Caf\xEF\xBF\xBD"));
    EXPECT_EQ(records(), std::vector<fs::path>{});
}

TEST_F(ImportRecovery, AnImportThatFailsAsAWholeLeavesNoRecord) {
    // The new folder inside the source (the installations folder is):
    // refused before anything is made.
    const fs::path around = installs.parent_path();
    write_file(around / "mods" / "a.jar", "a");
    auto record = Installation::make("Pack", "1.21");
    EXPECT_THROW((void)imp::common::install(record, around, {}, false), Error);
    EXPECT_EQ(registry_copy().installations.size(), 0u);
    EXPECT_FALSE(fs::exists(installs / "Pack"));
    EXPECT_EQ(read_file(around / "mods" / "a.jar"), "a");

    // A last step that fails takes the whole import back.
    write_file(tmp / "src" / "mods" / "a.jar", "a");
    const auto failing = [](const Installation&) { throw Error("the last step failed"); };
    try {
        (void)imp::common::install(Installation::make("Other", "1.21"), tmp / "src", {}, false, failing);
        ADD_FAILURE() << "imported";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "the last step failed");
    }
    EXPECT_EQ(registry_copy().installations.size(), 0u);
    EXPECT_FALSE(fs::exists(installs / "Other"));
    EXPECT_EQ(records(), std::vector<fs::path>{});

    const auto done = imp::common::install(Installation::make("Whole", "1.21"), tmp / "src", {}, false);
    EXPECT_EQ(read_file(installs / done.installation.id / "mods" / "a.jar"), "a");
    EXPECT_EQ(records(), std::vector<fs::path>{});
}

TEST_F(ImportRecovery, AFullDiskEndsTheCopyAsAWhole) {
    for (int i = 0; i < 20; ++i)
        write_file(tmp / "src" / "mods" / fmt::format("m{}.jar", i), std::string(8192, static_cast<char>('a' + i)));
    write_file(tmp / "src" / "saves" / "W" / "level.dat", "world");
    for (const bool linking : {false, true}) {
        SCOPED_TRACE(linking ? "through the store" : "plain copies");
        config::common_config::COMMON_CONFIG->lock()->link_resources = linking;
        SmallDisk disk(2, "copy-full");
        if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
        const fs::path dest = disk / "dest";
        fs::create_directories(dest / "mods");
        disk.fill(20000);
        LogCapture log;
        try {
            (void)imp::common::copy_game_files_scoped(tmp / "src", dest, false, false);
            ADD_FAILURE() << "copied";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "Not enough free space in " + text::quoted(dest) + ": the disk is full");
        }
        // Nothing after the file that did not fit was tried.
        EXPECT_FALSE(fs::exists(dest / "saves"));
        EXPECT_EQ(log.matching("Failed to copy").size(), 0u);
    }
}

}  // namespace
}  // namespace wrenfold::testing
