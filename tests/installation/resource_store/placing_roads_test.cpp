// Every road that places content into a content folder keeps the store's
// one promise: with a store that can link there the placed file is the
// store's blob (one inode, recorded under the file's own name); with the
// stores on another file system it is a plain file, and so is a download
// with linking off: the setting is the downloads' alone.

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coop/mods.hpp"
#include "game/downloader/client_downloader.hpp"
#include "installation/commands.hpp"
#include "installation/import/archive.hpp"
#include "installation/import/common.hpp"
#include "installation/mods.hpp"
#include "installation/resource_store/fixture.hpp"
#include "installation/resource_store/reconcile.hpp"
#include "installation/resourcepacks.hpp"
#include "installation/shaders.hpp"
#include "modification/commands/search.hpp"
#include "modification/kept_downloads.hpp"
#include "modification/modpacks/contents.hpp"
#include "modification/modpacks/install.hpp"
#include "modification/modpacks/update.hpp"
#include "platform/digest/digest.hpp"
#include "support/http/run.hpp"
#include "support/modpacks/pack_fixture.hpp"
#include "support/modrinth/fake.hpp"
#include "support/small_disk.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::installation::resource_store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Runs one table of placing operations under three store arrangements and checks how each placed
// file is linked. The fixture fixes the setting and the store roots before the body starts. The
// body then lists roads, each a closure that performs a placement and returns the landing path,
// and a single loop runs them in turn, comparing the bytes first and then either the link count or
// the blob's inode and index record. The roads share one installation, one store, the fake servers
// and the id in `packed`, so their order matters: the update and the reinstall build on what
// install_modpack left.
enum class Mode {
    Store,           // linking on, the stores on the content folders' file system
    LinkingOff,      // the setting off
    StoresElsewhere  // linking on, every store root the folders could use on a tmpfs
};

// Gives gtest the suffix of each instance's name, so a run can be filtered by mode. gtest accepts
// only letters, digits and underscores here and wants the names distinct; the return after the
// switch serves a value outside the enum.
std::string mode_name(const ::testing::TestParamInfo<Mode>& info) {
    switch (info.param) {
        case Mode::Store: return "Store";
        case Mode::LinkingOff: return "LinkingOff";
        case Mode::StoresElsewhere: return "StoresElsewhere";
    }
    return "Unknown";
}

class PlacingRoads : public testing::ResourceStoreTest, public ::testing::WithParamInterface<Mode> {
  protected:
    // The base set-up goes first, and the mode's own settings are laid over what it leaves. All of
    // it is done before the test body places its first file.
    void SetUp() override {
        ResourceStoreTest::SetUp();
        {
            // The block drops the config lock before use_installations and everything after it, so
            // no later call can wait on a lock this function still holds.
            auto s = config::common_config::COMMON_CONFIG->lock();
            // StoresElsewhere keeps linking on, so the plain files expected there can only come
            // from the file system boundary and not from the setting.
            s->link_resources = GetParam() != Mode::LinkingOff;
            s->network_settings.modrinth_base_url = api.base_url();
            s->network_settings.modrinth_api_key.reset();
            s->network_settings.modrinth_cdn_base_url.reset();
        }
        use_installations({"inst"});
        // GTEST_SKIP returns from SetUp and keeps the body from running where the separate disk
        // could not be mounted; TearDown still runs.
        if (GetParam() == Mode::StoresElsewhere) {
            if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
            // The primary root and the extra root a game folder here would get, on another file system.
            fs::create_directories(disk / "primary");
            fs::create_directories(disk / "extra");
            // The roots keep their usual paths under `installs` but lead to the other disk. A hard
            // link cannot cross file systems, so the store cannot share an inode with the content
            // folders. The links must be there before anything creates a real directory at these
            // paths, as creating them would then throw.
            fs::create_directory_symlink(disk / "primary", installs / ".store");
            fs::create_directory_symlink(disk / "extra", installs / ".wrenfold-store");
        }
    }
    void TearDown() override {
        // The config object outlives the fixture, while the fake server behind the base address
        // does not, so the network settings go back to their defaults.
        config::common_config::COMMON_CONFIG->lock()->network_settings = {};
        ResourceStoreTest::TearDown();
    }

    // A file outside every installation, to be added or imported.
    fs::path chosen(const std::string& name, const std::string& bytes) {
        const fs::path p = tmp / "chosen" / name;
        write_file(p, bytes);
        return p;
    }
    modification::modpacks::InstallTarget pack_target() {
        return {installs / "inst", "op", "inst", "Pack", cancellation::CancelWatch{}};
    }
    // Each call overwrites the same pack.zip. That is harmless because the archive is handed on as
    // bytes, already read back before the next call.
    std::string pack_archive(const std::vector<testing::zip::FixtureEntry>& entries) {
        testing::zip::write_zip(tmp / "pack.zip", entries);
        return read_file(tmp / "pack.zip");
    }

    // The order of these members counts: `packs` is built from `api`, `cdn` and the temporary
    // folder, so it is declared after the two servers and destroyed before them.
    testing::modrinth::ModrinthFake api;
    testing::modrinth::CdnServer cdn;
    testing::modpacks::PackFixture packs{api, cdn, tmp.path()};
    // Built in every mode, but only StoresElsewhere puts anything on it.
    testing::SmallDisk disk{8, "stores"};
};

// One road: places a file with these bytes and gives where it landed.
struct Road {
    std::string name;
    // Picks the store folder in which the blob is looked up, and must equal the domain in the
    // blob's record.
    Domain domain;
    bool download;  // only a download asks the setting whether to go through the store
    // Different in every road. Equal bytes would share one digest, and a blob or record left by an
    // earlier road could then satisfy the check of a later one.
    std::string bytes;
    // The closures capture the test's locals by reference and run later, in the loop, while those
    // locals are still alive.
    std::function<fs::path(const std::string& bytes)> place;
};

TEST_P(PlacingRoads, EachRoadLinksWhereTheStoreCanAndWritesPlainFilesElsewhere) {
    namespace modpacks = modification::modpacks;
    const fs::path inst = installs / "inst";
    // A jar the OptiFine road takes for its installer, cached where it looks first.
    testing::zip::write_zip(tmp / "optifine.jar", {{"optifine/Installer.class", "stub"}});
    // The jar is read back from disk because the road must expect the exact bytes of the written
    // zip.
    const std::string optifine_jar = read_file(tmp / "optifine.jar");
    // Shared by two roads: the update ships a jar with these bytes, and the reinstall expects the
    // same bytes back.
    const std::string reinstalled = "reinstalled pack mod";
    std::string packed;  // the id of the linked installation
    // `download` is false for roads that take their bytes from a local file or an archive; those
    // are expected to link even in LinkingOff.
    const std::vector<Road> roads = {
        {"add_mod_files", Domain::Mods, false, "added mod",
         [&](const std::string& bytes) {
             mods::add_mod_files("inst", {chosen("added.jar", bytes).string()});
             return inst / "mods" / "added.jar";
         }},
        {"add_resourcepack_files", Domain::ResourcePacks, false, "added pack",
         [&](const std::string& bytes) {
             resourcepacks::add_resourcepack_files("inst", {chosen("added.zip", bytes).string()});
             return inst / "resourcepacks" / "added.zip";
         }},
        {"add_shader_files", Domain::ShaderPacks, false, "added shader",
         [&](const std::string& bytes) {
             shaders::add_shader_files("inst", {chosen("added-shader.zip", bytes).string()});
             return inst / "shaderpacks" / "added-shader.zip";
         }},
        {"download_modification", Domain::Mods, true, "downloaded mod",
         [&](const std::string& bytes) {
             api.versions("dl", {{.id = "dl1", .project_id = "dl", .files = {cdn.file("downloaded.jar", bytes)}}});
             modification::commands::search::DownloadModificationArgs a;
             a.source = "modrinth";
             a.installation_id = "inst";
             a.modification_id = "dl";
             a.modification_name = "Downloaded";
             // The command answers with the bare file name, so the landing path is put together
             // from the installation folder.
             EXPECT_EQ(testing::http::run(modification::commands::search::download_modification(std::move(a))),
                       "downloaded.jar");
             return inst / "mods" / "downloaded.jar";
         }},
        {"a pack's file (install, update and reinstall)", Domain::Mods, true, "pack mod",
         [&](const std::string& bytes) {
             const auto file = cdn.file("pack-mod.jar", bytes);
             modpacks::PackEntries entries = {{.path = "mods/pack-mod.jar", .name = "pack-mod", .url = file.url,
                                               .source = "modrinth", .size = bytes.size()}};
             // The archive holds only an empty overrides folder and no override folder is named,
             // so the mod can come from nowhere but the entry's address.
             testing::http::run(modpacks::install_pack_contents(pack_archive({{"overrides/", ""}}), entries, {},
                                                                pack_target()));
             return inst / "mods" / "pack-mod.jar";
         }},
        {"a pack's override", Domain::Mods, false, "override mod",
         [&](const std::string& bytes) {
             // The reverse of the road above: no entries, and the mod sits inside the archive. The
             // named folder is stripped on the way, so overrides/mods/override.jar lands at
             // mods/override.jar.
             testing::http::run(modpacks::install_pack_contents(
                 pack_archive({{"overrides/", ""}, {"overrides/mods/override.jar", bytes}}), {}, {"overrides"},
                 pack_target()));
             return inst / "mods" / "override.jar";
         }},
        {"a file a failed try kept", Domain::Mods, true, "kept mod",
         [&](const std::string& bytes) {
             // The same digest is used to keep the file and to describe the entry, which is what
             // ties the two together. The road still counts as a download, so it gives a plain
             // file with linking off although no bytes come over the network.
             const std::string sha1 = digest::hash_hex(digest::Algorithm::Sha1, bytes);
             modification::content::kept::keep(modification::content::kept::default_folder(),
                                                chosen("kept.jar", bytes), sha1);
             // The address answers nothing: the file can only come from where it was kept.
             modpacks::PackEntries entries = {{.path = "mods/kept.jar", .name = "kept", .url = cdn.server().url("/gone"),
                                               .source = "modrinth", .size = bytes.size(), .digest = sha1}};
             testing::http::run(modpacks::install_pack_contents(pack_archive({{"overrides/", ""}}), entries, {},
                                                                pack_target()));
             return inst / "mods" / "kept.jar";
         }},
        // The next three follow one linked installation: installed, updated, reinstalled.
        {"install_modpack", Domain::Mods, true, "installed pack mod",
         [&](const std::string& bytes) {
             packs.serve_versions("ppack", {{"pv1", "1.0", packs.mrpack("pv1.mrpack", {{"mods/installed.jar", bytes,
                                                                                         "pi", "pi1"}})}});
             // The id is stored for the next two roads, which look the new installation up by it.
             // This road places into that installation's folder and not into "inst".
             packed = testing::http::run(modpacks::install_modpack(
                          {.source = "modrinth", .modpack_id = "ppack", .modpack_name = "Packed", .version_id = "pv1"}))
                          .id;
             return get_installation(packed)->game_directory_path() / "mods" / "installed.jar";
         }},
        {"apply_modpack_update", Domain::Mods, true, "updated pack mod",
         [&](const std::string& bytes) {
             // The second version carries two mods: updated.jar is checked by this road,
             // reinstalled.jar is there for the next one.
             const auto v2 = packs.mrpack("pv2.mrpack", {{"mods/updated.jar", bytes, "pu", "pu1"},
                                                         {"mods/reinstalled.jar", reinstalled, "pr", "pr1"}});
             // Both versions are served, the newer first. The first archive is read back from the
             // temporary folder instead of being built again.
             packs.serve_versions("ppack", {{"pv2", "2.0", v2}, {"pv1", "1.0", read_file(tmp / "pv1.mrpack")}});
             testing::http::run(modpacks::apply_modpack_update(packed, std::string("pv2"), false));
             return get_installation(packed)->game_directory_path() / "mods" / "updated.jar";
         }},
        {"a pack's reinstall", Domain::Mods, true, reinstalled,
         [&](const std::string&) {
             // The bytes argument is ignored, since the update has already brought them. The file
             // must have been placed by that road, or there would be nothing to take out.
             const fs::path file = get_installation(packed)->game_directory_path() / "mods" / "reinstalled.jar";
             fs::remove(file);  // the player took it out
             // No version is named, in contrast to the update above, which asks for pv2. Removing
             // the file dropped only its name in the mods folder, so this call has to place it
             // anew.
             testing::http::run(modpacks::apply_modpack_update(packed, std::nullopt, false));
             return file;
         }},
        {"an import", Domain::Mods, false, "imported mod",
         [&](const std::string& bytes) {
             write_file(tmp / "other-launcher" / "mods" / "imported.jar", bytes);
             const auto done = import::common::install(Installation::make("Imported", "1.21"),
                                                       tmp / "other-launcher", {}, false);
             return done.installation.game_directory_path() / "mods" / "imported.jar";
         }},
        {"an import's mods kept elsewhere", Domain::Mods, false, "further mod",
         [&](const std::string& bytes) {
             // The source folder exists but is empty, so the mod can only arrive through the list
             // of extra files.
             fs::create_directories(tmp / "bare-instance");
             const auto done = import::common::install(Installation::make("Further", "1.21"), tmp / "bare-instance",
                                                       {chosen("further.jar", bytes)}, false);
             return done.installation.game_directory_path() / "mods" / "further.jar";
         }},
        {"import_modpack_archive", Domain::Mods, false, "archived mod",
         [&](const std::string& bytes) {
             testing::zip::write_zip(tmp / "exported.zip", {{"minecraftinstance.json", R"({"name":"Exported","gameVersion":"1.20.4"})"},
                                                            {"mods/archived.jar", bytes}});
             const auto done = import::archive::import_archive(tmp / "exported.zip", "exported.zip", {});
             // Its folder is moved in whole and taken into the store by its migration.
             const fs::path mods = done.game_directory_path() / "mods";
             // Waits for the migration to end; checked earlier, the jar could still be the plain
             // file that was moved in.
             settle_migrations({mods}, MigrationEnd::Wait);
             return mods / "archived.jar";
         }},
        {"copy_installation", Domain::Mods, false, "copied mod",
         [&](const std::string& bytes) {
             // The original is written straight into the folder, past the store, so this road
             // starts from an ordinary file and checks only the copy's.
             write_file(inst / "mods" / "copied.jar", bytes);
             const auto copy = copy_installation("inst", std::string("Copied"));
             return copy.game_directory_path() / "mods" / "copied.jar";
         }},
        {"OptiFine as a mod", Domain::Mods, false, optifine_jar,
         [&](const std::string& bytes) {
             const fs::path launch = tmp / ".minecraft";
             // The folder and file names join the three version parts: 1.20.1, HD_U and I6 give
             // 1.20.1-HD_U-I6. The placed mod takes its name from this cached jar and not from the
             // `filename` passed below. With the bytes already on disk, the road does not count as
             // a download.
             write_file(launch / "libraries/net/optifine/1.20.1-HD_U-I6/Optifine-1.20.1-HD_U-I6.jar", bytes);
             testing::http::run(game::downloader::client_downloader::ClientDownloader::download_optifine_version(
                 {.mcversion = "1.20.1", .type = "HD_U", .patch = "I6", .filename = "OptiFine_1.20.1_HD_U_I6.jar"},
                 true, launch, inst));
             return inst / "mods" / "Optifine-1.20.1-HD_U-I6.jar";
         }},
        {"co-op lobby mods", Domain::Mods, true, "lobby mod",
         [&](const std::string& bytes) {
             api.version({.id = "lb1", .project_id = "lb", .version_number = "lb1",
                            .files = {cdn.file("lobby.jar", bytes)}});
             testing::http::run(coop::mods::install(*get_installation("inst"),
                                                    {coop::model::ModRef{"modrinth", "lb", "lb1", "", "Lobby",
                                                                         coop::model::ContentKind::Mod}}));
             return inst / "mods" / "lobby.jar";
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        fs::path placed;
        // A road that throws is reported under its own name and the loop goes on, so one failure
        // does not hide the results of the later roads.
        try {
            placed = road.place(road.bytes);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "failed: " << e.what();
            continue;
        }
        EXPECT_EQ(read_file(placed), road.bytes);
        const std::string digest = digest::hash_hex(digest::Algorithm::Sha1, road.bytes);
        // With linking off, add_mod_files still gives true because it is no download, while
        // download_modification gives false. In StoresElsewhere the result is false for every
        // road.
        const bool linked = GetParam() == Mode::Store || (GetParam() == Mode::LinkingOff && !road.download);
        if (!linked) {
            // A hard link to a blob would raise the count to at least 2.
            EXPECT_EQ(stat_of(placed).st_nlink, 1u) << "a plain file";
            continue;
        }
        const fs::path blob = store_path_in(root(), road.domain, digest);
        // Ends this road's checks early, so a missing blob shows up as one clear message before
        // its inode is asked for.
        if (!fs::exists(blob)) {
            ADD_FAILURE() << "no blob of the placed bytes";
            continue;
        }
        // Matching bytes would not prove a link, as a copy has them too; the inode tells the two
        // apart.
        EXPECT_EQ(stat_of(placed).st_ino, stat_of(blob).st_ino) << "the placed file is not the blob";
        // The guard holds the index lock until this pass of the loop ends, by either exit, and so
        // is gone before the next road needs the store.
        const auto index = opened_store(root())->index.lock();
        const auto it = index->resources.find(digest);
        if (it == index->resources.end()) {
            ADD_FAILURE() << "the store has no record of the blob";
            continue;
        }
        // The blob itself is named by its digest, so the record is where the file's own name is
        // kept.
        EXPECT_EQ(it->second.file_name, placed.filename().string());
        EXPECT_EQ(it->second.domain, road.domain);
    }
    // Looked at once, after all roads: none may leave a temporary file in the shared installation,
    // whichever mode ran.
    EXPECT_TRUE(temporaries(installs / "inst").empty()) << ::testing::PrintToString(temporaries(installs / "inst"));
}

// The prefix is left empty, so the names begin with the suite and end in the mode, as in
// PlacingRoads.<test>/Store.
INSTANTIATE_TEST_SUITE_P(, PlacingRoads, ::testing::Values(Mode::Store, Mode::LinkingOff, Mode::StoresElsewhere),
                         mode_name);

}  // namespace
}  // namespace wrenfold::installation::resource_store
