// Bringing one game directory's files into another.

#include <gtest/gtest.h>

#include "installation/import/common.hpp"
#include "installation/resource_store/placement.hpp"
#include "installation/resource_store/records.hpp"
#include "import_fixture.hpp"
#include "support/log_capture.hpp"

namespace wrenfold::testing {
namespace {

namespace imp = installation::import;
namespace store = installation::resource_store;
using imp::common::copy_game_files_scoped;

// Base for the copy tests. Each gets a destination, the folder "Dest" below installs, and a source
// path below tmp that is separate from it, as a copy refuses overlapping folders. Nothing creates
// src here: a test does that by writing files below it, so it decides alone what the copy finds.
class CopyGameFiles : public ImportTest {
  protected:
    void SetUp() override {
        // An override replaces the base's SetUp, so it has to be called by hand, and before the
        // lines below that use what the base provides.
        ImportTest::SetUp();
        use_installations({"Dest"});
        dest = installs / "Dest";
        src = tmp / "src";
    }
    // Changes link_resources in the shared configuration. The guard s lives until the function
    // returns, so the lock is released again before the test starts its next copy.
    void set_linking(bool on) {
        auto s = config::common_config::COMMON_CONFIG->lock();
        s->link_resources = on;
    }
    fs::path dest, src;
};

TEST_F(CopyGameFiles, OverlappingFoldersAreRefusedBeforeAnythingIsTouched) {
    fs::create_directories(tmp / "a" / "b" / "mods");
    write_file(tmp / "a" / "b" / "options.txt", "x");
    fs::create_directories(tmp / "a" / "bc");
    const fs::path a = tmp / "a", b = tmp / "a" / "b", bc = tmp / "a" / "bc";
    // Overlap is judged by whole path components, not by leading text: "a/bc" begins with the
    // characters of "a/b" yet is only its sibling, so both directions are allowed. The row with
    // "." is the same folder spelled differently, and b / "sub" does not exist yet, so the check
    // has to work for a missing destination too.
    const struct {
        fs::path from, to;
        bool overlap;
    } cases[] = {
        {b, b, true},           {b, b / "sub", true}, {b, a, true},       {b / "." , b, true},
        {b, bc, false},         {bc, b, false},
    };
    for (const auto& c : cases) {
        try {
            copy_game_files_scoped(c.from, c.to, false, false);
            // Reached only when nothing was thrown, so an overlapping pair that slipped through
            // fails here rather than passing unnoticed.
            EXPECT_FALSE(c.overlap) << c.from << " " << c.to;
        } catch (const Error& e) {
            EXPECT_TRUE(c.overlap) << c.from << " " << c.to;
            // The message shows the paths as the caller gave them: for the row with ".", the dot
            // must still be in it.
            EXPECT_EQ(e.what(), "Source and destination overlap: " + c.from.string() + " <-> " + c.to.string());
        }
    }
    // The refused rows would have left these traces: b into b / "sub" would have made that folder,
    // and b into a would have put options.txt there. The last check shows the opposite, that an
    // allowed pair really was copied.
    EXPECT_FALSE(fs::exists(b / "sub"));
    EXPECT_FALSE(fs::exists(a / "options.txt"));
    EXPECT_EQ(read_file(bc / "options.txt"), "x");
}

TEST_F(CopyGameFiles, ContentThroughTheStorePlainFoldersKeepWhatIsThereSettingsAreReplaced) {
    for (const auto& [f, text] : std::initializer_list<std::pair<const char*, const char*>>{
             {"mods/a.jar", "mod a"},
             {"mods/.index", "index"},
             {"mods/sub/b.jar", "mod b"},
             {"resourcepacks/p.zip", "pack"},
             {"saves/World/level.dat", "theirs"},
             {"saves/World/region/r.0.0.mca", "region"},
             {"config/x.cfg", "cfg"},
             {"options.txt", "new options"},
             {"servers.dat", "servers"},
             {"logs/latest.log", "log"},
             {"screenshots/s.png", "png"},
             {"versions/1.20.1/1.20.1.json", "{}"}})
        write_file(src / f, text);
    // Two files meet one of the same name, with opposite results: the world file already there
    // stays, the settings file is replaced. All other source files arrive at a free name.
    write_file(dest / "saves" / "World" / "level.dat", "mine");
    write_file(dest / "options.txt", "old options");

    // The third argument chooses moving over copying and the fourth leaves the saves out. The
    // returned count is of failures, and keeping the existing level.dat is not one, so it stays 0.
    EXPECT_EQ(copy_game_files_scoped(src, dest, false, false).count, 0u);
    EXPECT_EQ(stat_of(dest / "mods" / "a.jar").st_nlink, 2u);  // the store's blob and this name
    EXPECT_EQ(stat_of(dest / "mods" / "sub" / "b.jar").st_nlink, 2u);
    EXPECT_EQ(stat_of(dest / "resourcepacks" / "p.zip").st_nlink, 2u);
    // A single link means the file has no second name in the store. Although it lies below mods,
    // .index is copied as a plain file, unlike the jars around it.
    EXPECT_EQ(stat_of(dest / "mods" / ".index").st_nlink, 1u);
    EXPECT_EQ(read_file(dest / "mods" / ".index"), "index");
    EXPECT_EQ(read_file(dest / "mods" / "sub" / "b.jar"), "mod b");
    EXPECT_EQ(read_file(dest / "saves" / "World" / "level.dat"), "mine");
    EXPECT_EQ(read_file(dest / "saves" / "World" / "region" / "r.0.0.mca"), "region");
    EXPECT_EQ(read_file(dest / "config" / "x.cfg"), "cfg");
    EXPECT_EQ(read_file(dest / "options.txt"), "new options");
    EXPECT_EQ(read_file(dest / "servers.dat"), "servers");
    // These folders are outside what a copy takes. They are left behind silently and do not add to
    // the failure count checked above.
    for (const char* f : {"logs", "screenshots", "versions"}) EXPECT_FALSE(fs::exists(dest / f)) << f;
    // A copy leaves the source in place; the second copy below reads the same tree again.
    EXPECT_TRUE(fs::exists(src / "mods" / "a.jar"));

    // The setting is the downloads' alone: with it off a copy still links
    // into the store (the blob, the first copy and this one); saves can be skipped.
    use_installations({"Plain"});
    set_linking(false);
    const fs::path plain = installs / "Plain";
    EXPECT_EQ(copy_game_files_scoped(src, plain, false, true).count, 0u);
    EXPECT_EQ(stat_of(plain / "mods" / "a.jar").st_nlink, 3u);
    EXPECT_EQ(read_file(plain / "mods" / "a.jar"), "mod a");
    // The check is for the world, not for the saves folder, so an empty saves folder would be
    // accepted.
    EXPECT_FALSE(fs::exists(plain / "saves" / "World"));
    EXPECT_EQ(read_file(plain / "config" / "x.cfg"), "cfg");
}

// A link is left out only when it leads to a folder that is already open above it. Remembering
// every folder ever visited would also end the loops, but it would drop the second of two links to
// one folder, which has to be copied as well.
TEST_F(CopyGameFiles, LinkLoopsEndAndTwoLinksToOneFolderAreBothCopied) {
    write_file(src / "mods" / "a.jar", "mod a");
    write_file(src / "mods" / "sub" / "b.jar", "mod b");
    // A relative link target counts from the folder holding the link: "." in mods is mods itself,
    // and ".." in mods/sub is mods again. Following either would never end.
    fs::create_directory_symlink(".", src / "mods" / "self");
    fs::create_directory_symlink("..", src / "mods" / "sub" / "up");
    write_file(tmp / "shared" / "f.txt", "shared");
    write_file(tmp / "shared" / "m.jar", "shared mod");
    fs::create_directory_symlink(tmp / "shared", src / "mods" / "one");
    fs::create_directory_symlink(tmp / "shared", src / "mods" / "two");
    write_file(src / "config" / "c.cfg", "cfg");
    fs::create_directory_symlink(src / "config", src / "config" / "loop");
    fs::create_directory_symlink(tmp / "shared", src / "config" / "l1");
    fs::create_directory_symlink(tmp / "shared", src / "config" / "l2");
    // The target does not exist at this point, which a symbolic link allows; the next line creates
    // it, before the copy runs.
    fs::create_directory_symlink(src / "saves", tmp / "shared" / "back");  // not an ancestor of config: followed
    write_file(src / "saves" / "W" / "level.dat", "w");

    // Has to exist before the copy starts, as the messages counted at the end are written during
    // it.
    LogCapture log;
    EXPECT_EQ(copy_game_files_scoped(src, dest, false, false).count, 0u);
    EXPECT_EQ(read_file(dest / "mods" / "sub" / "b.jar"), "mod b");
    EXPECT_EQ(read_file(dest / "mods" / "one" / "m.jar"), "shared mod");
    EXPECT_EQ(read_file(dest / "mods" / "two" / "m.jar"), "shared mod");
    // A loop is skipped, not failed: no entry appears in the destination and the count above stays
    // 0.
    EXPECT_FALSE(fs::exists(dest / "mods" / "self"));
    EXPECT_FALSE(fs::exists(dest / "mods" / "sub" / "up"));
    EXPECT_EQ(read_file(dest / "config" / "l1" / "f.txt"), "shared");
    EXPECT_EQ(read_file(dest / "config" / "l2" / "f.txt"), "shared");
    EXPECT_EQ(read_file(dest / "config" / "l2" / "back" / "W" / "level.dat"), "w");
    EXPECT_FALSE(fs::exists(dest / "config" / "loop"));
    // One message each for mods/self, mods/sub/up and config/loop. The link "back" is met four
    // times, through one, two, l1 and l2, but leads to saves, which contains none of them, so it
    // is followed without a message.
    EXPECT_EQ(log.matching("leads back to a folder that contains it").size(), 3u);
}

TEST_F(CopyGameFiles, WhatFailsIsCountedAndTheRestArrives) {
    write_file(src / "mods" / "good.jar", "good");
    fs::create_symlink(tmp / "nowhere.jar", src / "mods" / "dangling.jar");
    write_file(src / "saves" / "A" / "level.dat", "a");
    fs::create_symlink(tmp / "nowhere.dat", src / "saves" / "A" / "dangling.dat");
    // A plain file under the name of a folder to be copied, and below it an empty folder: neither
    // adds to the failure count.
    write_file(src / "resourcepacks", "a file, not a folder");
    fs::create_directories(src / "shaderpacks");
    write_file(src / "config" / "c.cfg", "cfg");
    // A folder where the destination's options file should be.
    write_file(src / "options.txt", "options");
    // A file cannot take the place of a folder, and the entry x keeps this one from being removed
    // as an empty folder.
    fs::create_directories(dest / "options.txt" / "x");

    LogCapture log;
    // The three are mods/dangling.jar, saves and options.txt. In mods a failure is counted and
    // logged for the single file, while for saves the message names the whole folder, although
    // what fails is saves/A/dangling.dat.
    EXPECT_EQ(copy_game_files_scoped(src, dest, false, false).count, 3u);
    EXPECT_EQ(read_file(dest / "mods" / "good.jar"), "good");
    EXPECT_EQ(read_file(dest / "config" / "c.cfg"), "cfg");
    EXPECT_EQ(log.matching("Failed to copy mods/dangling.jar during import").size(), 1u);
    EXPECT_EQ(log.matching("Failed to copy saves during import").size(), 1u);
    EXPECT_EQ(log.matching("Failed to copy options.txt during import").size(), 1u);
}

// The files of a folder are copied side by side: jars of the same bytes
// become one blob, however their copies meet.
TEST_F(CopyGameFiles, AFolderOfManyJarsWithRepeatedContentBecomesOneBlobEach) {
    // Jar i holds content i % 3, so m1, m4 and m7 have the same bytes. kJars has to stay a
    // multiple of kContents, or the link count expected below is no longer the same for each
    // content.
    constexpr int kJars = 300, kContents = 3;
    for (int i = 0; i < kJars; ++i)
        write_file(src / "mods" / ("m" + std::to_string(i) + ".jar"), "content " + std::to_string(i % kContents));
    // One failure among many files copied at once: it must be counted exactly once and stop none
    // of the others.
    fs::create_symlink(tmp / "nowhere.jar", src / "mods" / "dangling.jar");

    EXPECT_EQ(copy_game_files_scoped(src, dest, false, false).count, 1u);
    for (int c = 0; c < kContents; ++c) {
        // The jars m0, m1 and m2 hold the three different contents, so hashing just these gives
        // the digest of each blob.
        const std::string digest = store::hash_file(src / "mods" / ("m" + std::to_string(c) + ".jar"));
        // The blob's own name plus one for each jar with its content: 1 + 300 / 3 = 101. A lower
        // number would mean that some jar got bytes of its own instead of a link.
        EXPECT_EQ(stat_of(store::store_path_in(root(), store::Domain::Mods, digest)).st_nlink,
                  1u + kJars / kContents);
    }
    for (int i = 0; i < kJars; ++i)
        EXPECT_EQ(read_file(dest / "mods" / ("m" + std::to_string(i) + ".jar")), "content " + std::to_string(i % kContents));
    // Nothing half-made is left in the store or the folder.
    std::size_t entries = 0;
    // Walks all levels, so the check does not depend on how the store arranges blobs in
    // subfolders. A leading dot is taken as the sign of an unfinished file.
    for (const auto& e : fs::recursive_directory_iterator(root() / store::domain_name(store::Domain::Mods)))
        if (e.is_regular_file()) {
            ++entries;
            EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
        }
    EXPECT_EQ(entries, std::size_t{kContents});
    // Exactly 300 entries: the jar that failed has left nothing behind in the folder, not even an
    // empty file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest / "mods"), fs::directory_iterator()), kJars);
}

TEST_F(CopyGameFiles, MovingRenamesFoldersAndTakesMovedContentIntoTheStore) {
    write_file(src / "mods" / "a.jar", "moved mod");
    write_file(src / "saves" / "W" / "level.dat", "w");
    write_file(src / "options.txt", "o");
    // Inode and digest have to be taken now, since the source path is gone after the move. Finding
    // the same inode at the destination shows that the file was renamed and not written anew.
    const auto inode = stat_of(src / "mods" / "a.jar").st_ino;
    const std::string digest = store::hash_file(src / "mods" / "a.jar");

    EXPECT_EQ(copy_game_files_scoped(src, dest, true, false).count, 0u);
    EXPECT_EQ(stat_of(dest / "mods" / "a.jar").st_ino, inode);
    EXPECT_FALSE(fs::exists(src / "mods"));
    EXPECT_FALSE(fs::exists(src / "saves"));
    EXPECT_FALSE(fs::exists(src / "options.txt"));
    EXPECT_EQ(read_file(dest / "saves" / "W" / "level.dat"), "w");
    EXPECT_EQ(read_file(dest / "options.txt"), "o");
    // The background ingest takes the moved file into the store.
    EXPECT_TRUE(eventually([&] { return fs::exists(store::store_path_in(root(), store::Domain::Mods, digest)); }));

    // A destination folder that is not empty cannot be renamed onto: copied instead.
    write_file(src / "mods" / "b.jar", "b");
    // The source folders are made again for a second move. By now dest / "mods" holds a.jar from
    // the first, and dest / "config" gets a file of its own, so both destinations are occupied.
    write_file(src / "config" / "c.cfg", "c");
    write_file(dest / "config" / "mine.cfg", "mine");
    EXPECT_EQ(copy_game_files_scoped(src, dest, true, false).count, 0u);
    EXPECT_EQ(read_file(dest / "mods" / "b.jar"), "b");
    EXPECT_EQ(read_file(dest / "config" / "c.cfg"), "c");
    // The two folders are merged: the incoming file is added and the one already there survives.
    EXPECT_EQ(read_file(dest / "config" / "mine.cfg"), "mine");
}

// Reading another launcher's JSON reports every failure as an empty optional, never as an
// exception: here a comma too many, text after the value, bytes that are no text, and a file that
// does not exist.
TEST(ImportCommon, ReadJsonCountsAndIcons) {
    TempDir tmp("import-common");
    write_file(tmp / "ok.json", R"({"loader_type":"fabric","version":"1"})");
    write_file(tmp / "comma.json", R"({"loader_type":"fabric",})");
    write_file(tmp / "trailing.json", R"({"loader_type":"fabric"} x)");
    // The byte 0xE9 begins a three-byte sequence in UTF-8, but a quote follows it, so the string
    // is not valid text.
    write_file(tmp / "latin1.json", "{\"loader_type\":\"\xe9\"}");
    using imp::common::ExternalModloader;
    using imp::common::read_json;
    EXPECT_EQ(read_json<ExternalModloader>(tmp / "ok.json"), (ExternalModloader{"fabric", "1"}));
    for (const char* f : {"comma.json", "trailing.json", "latin1.json", "missing.json"}) {
        EXPECT_EQ(read_json<ExternalModloader>(tmp / f), std::nullopt) << f;
        // Some of these files also lack the version key. Reading them as a plain value as well
        // shows that the document itself is rejected, not merely a record with a key missing.
        EXPECT_EQ(read_json<json::Value>(tmp / f), std::nullopt) << f;
    }

    std::error_code ec;
    fs::create_directories(tmp / "empty");
    write_file(tmp / "file", "x");
    // An empty folder, a plain file and a missing path all give false, and ec is still clear at
    // the end. The last call is true because the test's own files are in that folder.
    EXPECT_FALSE(imp::common::dir_has_content(tmp / "empty", ec));
    EXPECT_FALSE(imp::common::dir_has_content(tmp / "file", ec));
    EXPECT_FALSE(imp::common::dir_has_content(tmp / "missing", ec));
    EXPECT_TRUE(imp::common::dir_has_content(tmp.path(), ec));
    EXPECT_FALSE(ec);

    // The record's JSON form: every key, absent values as null.
    imp::common::ExternalInstance i;
    // Only the id is set, so the text below also fixes the defaults: empty strings, zeros, null
    // for what is optional, and the order of the keys.
    i.id = "x";
    EXPECT_EQ(
        json::to_text(i),
        R"({"id":"x","name":"","minecraft_version":"","modloader":null,"icon_path":null,"total_played_time":0,)"
        R"("last_launch_time":0,"java_path":null,"java_args":null,"max_memory":null,"notes":null,"mod_count":0,)"
        R"("resourcepack_count":0,"shaderpack_count":0,"world_count":0,"extra_components":[],"warning":null,)"
        R"("unreadable":null})");
}

TEST(ImportCommon, TheInstallationOfAnInstance) {
    imp::common::ExternalInstance i;
    i.name = "Pack";
    i.minecraft_version = "1.20.1";
    // The type is matched without regard to case, and an empty version becomes no version rather
    // than an empty string.
    i.modloader = imp::common::ExternalModloader{"Fabric", ""};
    i.total_played_time = 3600;
    i.last_launch_time = 17;
    i.max_memory = 4096;
    i.notes = "OptiFine";
    i.java_path = "/j";
    i.icon_path = "data:image/png;base64,AA==";
    auto built = imp::common::build_installation(i);
    EXPECT_EQ(built.id, "");
    EXPECT_EQ(built.modloader, (installation::model::Modloader{installation::model::LoaderType::Fabric, std::nullopt}));
    // Played time is multiplied by 1000, from 3600 to 3600000, while the last launch time is taken
    // over unchanged as 17. The id stays empty, but the creation time is already filled in.
    EXPECT_TRUE(built.played_time == 3600000u);
    EXPECT_TRUE(built.last_launch_time == 17u);
    EXPECT_TRUE(built.create_time > 0u);
    EXPECT_EQ(built.java_settings.xms, 4096);
    EXPECT_EQ(built.java_settings.java_path, "/j");
    EXPECT_EQ(built.other_settings.description, "OptiFine");
    EXPECT_EQ(built.icon, (installation::model::Image{"data:image/png;base64,AA==", installation::model::ImageType::File}));

    // Upper and lower case are both accepted. A type without a loader here gives an installation
    // with no modloader and raises no error.
    for (const auto& [type, loader] : std::initializer_list<std::pair<const char*, bool>>{
             {"NEOFORGE", true}, {"quilt", true}, {"optifine", false}, {"liteloader", false}}) {
        i.modloader = imp::common::ExternalModloader{type, "1"};
        EXPECT_EQ(imp::common::build_installation(i).modloader.has_value(), loader) << type;
    }
    // Zero and negative limits count as no limit given, so neither reaches the Java settings; the
    // 4096 above did.
    for (const std::int32_t memory : {0, -1}) {
        i.max_memory = memory;
        EXPECT_EQ(imp::common::build_installation(i).java_settings.xms, std::nullopt) << memory;
    }
}

}  // namespace
}  // namespace wrenfold::testing
