/*
 * Covers the two places that tell which modpack version an installation has: the lock file in the
 * game folder and the link in the installation registry. write_lock() stores the version with the
 * pack's mods, and read_current_files() reads them back or, when the lock is unusable, infers them
 * from the mods cache. Finding, updating and removing the link goes through the registry, where a
 * change counts only once it has been saved.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installation/commands.hpp"
#include "installation/fixture.hpp"
#include "modification/modpacks/lock.hpp"
#include "platform/document/document.hpp"
#include "platform/error.hpp"
#include "platform/paths/atomic_file.hpp"
#include "support/log_capture.hpp"

namespace wrenfold::modification::modpacks {
namespace {

namespace fs = std::filesystem;
using installation::model::LoaderType;

TEST(ModpackLockFile, ModPathsAndTheWrittenLock) {
    // A mod path is a file directly in mods/, with either slash, ending in .jar. Case counts, a
    // subfolder or a further .disabled ending rules it out, and mods/.jar passes because no stem
    // is required.
    for (const auto& [path, is_mod] : std::vector<std::pair<std::string, bool>>{
             {"mods/a.jar", true}, {"mods\\a.jar", true}, {"mods/sub/a.jar", false}, {"mods/a.JAR", false},
             {"mods/a.jar.disabled", false}, {"resourcepacks/a.zip", false}, {"mods/.jar", true}, {"mods/.ja", false}, {"Mods/a.jar", false}})
        EXPECT_EQ(is_mod_path(path), is_mod) << path;

    testing::TempDir game{"modpack-lock"};
    const auto entry = [](std::string path, std::optional<std::string> project) {
        return PackEntry{.path = path, .name = file_stem_of(path), .project_id = project, .version_id = "v-" + path,
                         .source = "modrinth"};
    };
    // Of the five entries just mods/a.jar and mods\e.jar pass is_mod_path(), so the lock lists two
    // files.
    write_lock(game.path(), {"1.20.1", std::nullopt, "pv", std::nullopt},
               {entry("mods/a.jar", "A"), entry("mods/extra/b.jar", "B"), entry("config/c.toml", "C"),
                entry("resourcepacks/d.zip", "D"), entry("mods\\e.jar", std::nullopt)});
    // Compares the exact text: key order, two-space indent, null for an absent value and no final
    // newline. The one backslash in the path is doubled by JSON and again by the C++ literal,
    // hence four.
    EXPECT_EQ(testing::read_file(game / ".wrenfold-modpack.json"),
              "{\n  \"version_id\": \"pv\",\n  \"version_number\": null,\n  \"files\": [\n    {\n"
              "      \"path\": \"mods/a.jar\",\n      \"name\": \"a\",\n      \"project_id\": \"A\",\n"
              "      \"version_id\": \"v-mods/a.jar\"\n    },\n    {\n      \"path\": \"mods\\\\e.jar\",\n"
              "      \"name\": \"e\",\n      \"project_id\": null,\n      \"version_id\": \"v-mods\\\\e.jar\"\n    }\n  ]\n}");
    const CurrentFiles current = read_current_files(game.path());
    EXPECT_FALSE(current.inferred);
    ASSERT_EQ(current.files.size(), 2u);
    EXPECT_EQ(current.files[1], (LockedFile{"mods\\e.jar", "e", std::nullopt, "v-mods\\e.jar"}));

    // A second write replaces the whole lock. With no mods in the pack it still records pv2 and an
    // empty list, so the old a.jar entry cannot linger.
    write_lock(game.path(), {"1.20.1", std::nullopt, "pv2", "2"}, {entry("config/c.toml", "C")});
    EXPECT_EQ(testing::read_file(game / ".wrenfold-modpack.json"),
              "{\n  \"version_id\": \"pv2\",\n  \"version_number\": \"2\",\n  \"files\": []\n}");

    // A game directory that is a file: logged and thrown, so that the
    // operation fails instead of answering with the old lock in place.
    testing::LogCapture logs;
    EXPECT_THROW(write_lock(game / ".wrenfold-modpack.json", {"1", std::nullopt, "x", std::nullopt}, {}), Error);
    EXPECT_EQ(logs.matching("Failed to write modpack lockfile: ").size(), 1u);
}

TEST(ModpackLockFile, ADamagedLockFallsBackToTheModsCache) {
    testing::TempDir game{"modpack-lock-cache"};
    // Keys are file names in mods/, so a.jar comes back as mods/a.jar. b.jar has no ids and takes
    // its name from the file, and c.jar.disabled is left out because it does not end in .jar.
    testing::write_file(game / "mods" / ".mod_cache.json", R"({
        "a.jar": {"name": "Alpha", "version": "1", "project_id": "PA", "version_id": "VA", "filesize": 1, "modified_at": 1},
        "b.jar": {"name": "", "version": "", "filesize": 1, "modified_at": 1},
        "c.jar.disabled": {"name": "Gamma", "version": "", "filesize": 1, "modified_at": 1}})");
    // The four states are no lock, valid JSON without version_id, broken JSON and a byte that
    // UTF-8 never contains; each must give the same cache result and not an error.
    for (const std::string& lock : {std::string(), std::string(R"({"files":[]})"), std::string("{broken"), std::string("\xff")}) {
        if (lock.empty())
            fs::remove(game / ".wrenfold-modpack.json");
        else
            testing::write_file(game / ".wrenfold-modpack.json", lock);
        CurrentFiles current = read_current_files(game.path());
        EXPECT_TRUE(current.inferred) << lock;
        // Sorted so that the comparison does not depend on the order in which the files come back.
        std::sort(current.files.begin(), current.files.end(),
                  [](const LockedFile& x, const LockedFile& y) { return x.path < y.path; });
        EXPECT_EQ(current.files, (std::vector<LockedFile>{{"mods/a.jar", "Alpha", "PA", "VA"},
                                                          {"mods/b.jar", "b", std::nullopt, std::nullopt}}))
            << lock;
    }
    // version_id alone makes a lock valid: a missing files key means none and an unknown key is
    // ignored. The cache still lists mods, yet none of them appears.
    testing::write_file(game / ".wrenfold-modpack.json", R"({"version_id":"v","unknown":1})");
    const CurrentFiles current = read_current_files(game.path());
    EXPECT_FALSE(current.inferred);
    EXPECT_TRUE(current.files.empty());

    testing::TempDir empty{"modpack-lock-empty"};
    EXPECT_TRUE(read_current_files(empty.path()).inferred);
    EXPECT_TRUE(read_current_files(empty.path()).files.empty());
}

class LinkedPack : public testing::InstallationTest {};

TEST_F(LinkedPack, RecordFindAndUnlink) {
    auto linked = installation::model::Installation::make("Linked", "1.20.4");
    linked.modloader = Modloader{LoaderType::Forge, "47"};
    linked.linked_modpack = LinkedModpack{"modrinth", "proj", "v1", "Pack", "Auth", std::nullopt, "https://site", "1.0"};
    const auto stored = installation::add_installation(linked);
    const auto plain = installation::add_installation(installation::model::Installation::make("Plain", "1.21"));

    const auto [found, link] = find_linked_installation(stored.id);
    EXPECT_EQ(found.id, stored.id);
    EXPECT_EQ(link.version_id, "v1");
    // Turns the outcome into text, so a call that wrongly succeeds fails the comparison with "(no
    // error)".
    const auto error_of = [](auto f) {
        try {
            f();
            return std::string("(no error)");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    EXPECT_EQ(error_of([&] { find_linked_installation(plain.id); }), "Installation is not linked to a modpack");
    EXPECT_EQ(error_of([&] { find_linked_installation("linked"); }), "Installation not found");

    // Absent values are taken over too: the missing modloader clears Forge 47 and the missing
    // version number clears 1.0. Fields the new version does not carry, such as author and
    // website, stay.
    const auto updated = record_installed_version(stored.id, {"1.21", std::nullopt, "v2", std::nullopt});
    EXPECT_EQ(updated.version, "1.21");
    EXPECT_EQ(updated.version_type, installation::model::Installation::get_version_type("1.21"));
    EXPECT_FALSE(updated.modloader);
    ASSERT_TRUE(updated.linked_modpack);
    EXPECT_EQ(updated.linked_modpack->version_id, "v2");
    EXPECT_FALSE(updated.linked_modpack->version_number);
    EXPECT_EQ(updated.linked_modpack->author, "Auth");
    EXPECT_EQ(updated.linked_modpack->website_url, "https://site");
    // The returned value, the registry and the file on disk must agree after the call.
    EXPECT_EQ(*installation::get_installation(stored.id), updated);
    const auto saved = nlohmann::json::parse(testing::read_file(installation::InstallationConfiguration::get_file_path()));
    EXPECT_EQ(saved.dump().find("\"v2\"") != std::string::npos, true);

    // An installation without a link still gets the new loader, but "x" and "y" do not create a
    // link.
    const auto plain_updated = record_installed_version(plain.id, {"1.20.4", Modloader{LoaderType::Quilt, "0.25"}, "x", "y"});
    EXPECT_FALSE(plain_updated.linked_modpack);
    EXPECT_EQ(plain_updated.modloader, (Modloader{LoaderType::Quilt, "0.25"}));

    const fs::path lock = stored.game_directory_path() / ".wrenfold-modpack.json";
    testing::write_file(lock, R"({"version_id":"v2"})");
    // Unlinking clears the link in the registry and leaves the lock file in the game folder. On an
    // installation without a link it passes without an error.
    unlink_modpack(stored.id);
    unlink_modpack(plain.id);
    EXPECT_FALSE(installation::get_installation(stored.id)->linked_modpack);
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_EQ(error_of([&] { find_linked_installation(stored.id); }), "Installation is not linked to a modpack");
    EXPECT_EQ(error_of([&] { unlink_modpack("ghost"); }), "Installation not found");
    EXPECT_EQ(error_of([&] { record_installed_version("ghost", {}); }), "Installation not found");
}

TEST_F(LinkedPack, ARefusedSaveLeavesTheLinkAndVersionAsOnDisk) {
    auto linked = installation::model::Installation::make("Linked", "1.20.4");
    linked.linked_modpack = LinkedModpack{"modrinth", "proj", "v1", "Pack", "Auth", std::nullopt, "https://site", "1.0"};
    const auto stored = installation::add_installation(linked);
    const fs::path document = installation::InstallationConfiguration::get_file_path();
    const std::string file = testing::read_file(document);
    // The write's temporary file cannot be made: every save of the registry fails.
    fs::create_directories(paths::temp_replacing_extension(document));
    EXPECT_THROW(record_installed_version(stored.id, {"1.21", std::nullopt, "v2", std::nullopt}), document::SaveError);
    EXPECT_THROW(unlink_modpack(stored.id), document::SaveError);
    // The registry in memory must keep the stored state too, or it would claim v2 while the disk
    // still says v1.
    EXPECT_EQ(*installation::get_installation(stored.id), stored);
    EXPECT_EQ(testing::read_file(document), file);
    fs::remove(paths::temp_replacing_extension(document));
}

}  // namespace
}  // namespace wrenfold::modification::modpacks
