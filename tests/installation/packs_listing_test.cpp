/*
 * Exercises how an installation's resource packs and shader packs are listed, cached, switched off
 * and inventoried, using real files in a test directory. Each test fills the folders, calls a
 * listing function and compares the returned rows, the JSON cache beside the packs and the stored
 * pack count. Listing comes first in several tests because it creates the records that the later
 * origin updates extend. Resource packs are read for a description and icon, while shader packs
 * are described from their file names and cache records alone.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "installation/commands.hpp"
#include "installation/fixture.hpp"
#include "installation/resourcepacks.hpp"
#include "installation/shaders.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::installation {
namespace {

namespace fs = std::filesystem;
using resourcepacks::ResourcepackInfo;
using testing::read_file;
using testing::write_file;
using testing::zip::write_zip;

// Sets access and modification time to the same whole second, so a rewritten file can be given
// exactly the stamp it had before. The fatal assertion needs a void function and leaves only this
// helper, not the calling test.
void set_mtime(const fs::path& p, std::int64_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Takes the description as raw JSON, so callers supply the quotes themselves. That lets a test
// pass an object or array where a string is usual.
std::string mcmeta(const std::string& description_json) {
    return R"({"pack":{"pack_format":15,"description":)" + description_json + "}}";
}

// Returns a reference into the caller's vector, which must outlive it. Throwing on a missing row
// names the file in the failure instead of dereferencing the end iterator.
const ResourcepackInfo& row_of(const std::vector<ResourcepackInfo>& rows, const std::string& file) {
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const ResourcepackInfo& r) { return r.filename == file; });
    if (it == rows.end()) throw std::runtime_error("no row for " + file);
    return *it;
}

// Gives each test its own installation with both pack folders present and empty.
class PackListing : public testing::InstallationTest {
  protected:
    void SetUp() override {
        // The base set-up has to run before an installation is added.
        InstallationTest::SetUp();
        inst = add_installation(Installation::make("P", "1.21"));
        packs = installs / inst.id / "resourcepacks";
        shaders_dir = installs / inst.id / "shaderpacks";
        fs::create_directories(packs);
        fs::create_directories(shaders_dir);
    }
    Installation inst;
    fs::path packs, shaders_dir;
};

TEST_F(PackListing, ReadsNamesDescriptionsAndIconsByTheRule) {
    // Inside the raw string the \n is a JSON escape, which parsing turns into the real newline
    // expected below.
    write_zip(packs / "Faithful.zip", {{"pack.mcmeta", mcmeta(R"("§6Thirty-two \n pixels ")")}, {"pack.png", "PNG"}});
    write_zip(packs / "old.zip.disabled", {{"pack.mcmeta", mcmeta(R"("Old")")}});
    write_zip(packs / "component.zip", {{"pack.mcmeta", mcmeta(R"({"text":"Hi"})")}, {"pack.png", "PNG"}});
    write_zip(packs / "array.zip", {{"pack.mcmeta", mcmeta(R"(["a"])")}, {"pack.png", "PNG"}});
    write_zip(packs / "no-meta.zip", {{"pack.png", "PNG"}});
    // A byte order mark precedes otherwise valid JSON; the checks below expect neither description
    // nor icon from it.
    write_zip(packs / "bom.zip", {{"pack.mcmeta", "\xEF\xBB\xBF" + mcmeta(R"("B")")}, {"pack.png", "PNG"}});
    // Both entries sit one folder down, so neither counts as the pack's own metadata or icon.
    write_zip(packs / "nested.zip", {{"inner/pack.mcmeta", mcmeta(R"("N")")}, {"inner/pack.png", "PNG"}});
    write_zip(packs / "optifine-look.zip", {{"pack.mcmeta", mcmeta(R"("O")")}});
    write_zip(packs / "twice.zip.zip", {{"pack.mcmeta", "{}"}});
    write_zip(packs / ".zip", {{"pack.mcmeta", "not json"}});
    write_file(packs / "broken.zip", "not a zip");
    // The upper-case extension keeps this one out of the listing, as do the text file and the
    // directory that merely ends in .zip.
    write_zip(packs / "LOUD.ZIP", {{"pack.mcmeta", mcmeta(R"("L")")}});
    write_file(packs / "readme.txt", "x");
    fs::create_directories(packs / "folder.zip");

    const auto rows = resourcepacks::get_installation_resourcepacks(inst.id);
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.name);
    // Order ignores case: Faithful falls between component and nested, where a byte-wise sort
    // would put it ahead of array. Repeated suffixes are all stripped, so twice.zip.zip becomes
    // "twice" and .zip becomes an empty name.
    EXPECT_EQ(names, (std::vector<std::string>{"", "array", "bom", "broken", "component", "Faithful", "nested",
                                               "no-meta", "old", "optifine-look", "twice"}));
    // Listing also stores the count: fourteen entries were created and three are ignored, leaving
    // 11.
    EXPECT_EQ(get_installation(inst.id)->resource_packs_count, 11u);

    const auto& faithful = row_of(rows, "Faithful.zip");
    EXPECT_EQ(faithful.description, "§6Thirty-two \n pixels ");  // verbatim, untrimmed
    EXPECT_EQ(faithful.version, "?");
    EXPECT_FALSE(faithful.authors);
    EXPECT_TRUE(faithful.enabled);
    const auto& old = row_of(rows, "old.zip.disabled");
    EXPECT_FALSE(old.enabled);
    EXPECT_EQ(old.id, "old.zip.disabled");
    EXPECT_EQ(old.description, "Old");

    const auto cache = resourcepacks::load_cache(packs);
    EXPECT_EQ(cache.at("Faithful.zip").icon_path, "pack.png");
    // A description that isn't a string is dropped, but the metadata still parsed, so the icon is
    // kept.
    for (const char* f : {"component.zip", "array.zip"}) {
        EXPECT_FALSE(cache.at(f).description) << f;
        EXPECT_EQ(cache.at(f).icon_path, "pack.png") << f;
    }
    // The icon depends on readable metadata at the archive root: no-meta.zip does contain
    // pack.png, yet records none.
    for (const char* f : {"no-meta.zip", "bom.zip", "nested.zip", "broken.zip", ".zip"}) {
        EXPECT_FALSE(cache.at(f).icon_path) << f;
        EXPECT_FALSE(cache.at(f).description) << f;
    }

    // Twelve keys, compact, nulls written; no "is_optifine".
    const std::string text = read_file(packs / ".resourcepack_cache.json");
    // The match stops at the filesize key because the number after it depends on the archive
    // written.
    EXPECT_NE(text.find(R"("old.zip.disabled":{"name":"old","version":"?","description":"Old","authors":null,"icon_path":null,"filesize":)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("is_optifine"), std::string::npos);

    // The three bytes "PNG" encode to the four characters UE5H, with no padding.
    EXPECT_EQ(resourcepacks::get_resourcepack_icon(inst.id, "Faithful.zip"), "data:image/png;base64,UE5H");
    EXPECT_FALSE(resourcepacks::get_resourcepack_icon(inst.id, "no-meta.zip"));
    EXPECT_FALSE(resourcepacks::get_resourcepack_icon(inst.id, "unlisted.zip"));
    // This path leads to a real, listed pack, so the refusal comes from the name not being a plain
    // file name.
    EXPECT_FALSE(resourcepacks::get_resourcepack_icon(inst.id, "../resourcepacks/Faithful.zip"));
    EXPECT_FALSE(resourcepacks::get_resourcepack_icon("ghost", "Faithful.zip"));
}

TEST_F(PackListing, ARecordedVersionAndAuthorsOutliveAChangedPack) {
    write_zip(packs / "a.zip", {{"pack.mcmeta", mcmeta(R"("first")")}});
    set_mtime(packs / "a.zip", 1700000000);
    (void)resourcepacks::get_installation_resourcepacks(inst.id);
    resourcepacks::update_resourcepack_cache(packs, "a.zip", {"proj", "modrinth", "ver", "https://i", "https://w"},
                                             "2.1", "Someone");
    auto rows = resourcepacks::get_installation_resourcepacks(inst.id);
    EXPECT_EQ(rows.at(0).version, "2.1");
    EXPECT_EQ(rows.at(0).authors, "Someone");

    // Same size and time, other bytes: the record is kept as it is.
    const auto size = fs::file_size(packs / "a.zip");
    // "first" and "other" are both five letters long, which keeps the archive size equal; the
    // assertion after it guards that premise.
    write_zip(packs / "a.zip", {{"pack.mcmeta", mcmeta(R"("other")")}});
    ASSERT_EQ(fs::file_size(packs / "a.zip"), size);
    set_mtime(packs / "a.zip", 1700000000);
    // The old description proves that size and time alone decide whether a record is reused.
    EXPECT_EQ(resourcepacks::get_installation_resourcepacks(inst.id).at(0).description, "first");

    // Replaced by another pack: read again, the download's record kept.
    write_zip(packs / "a.zip", {{"pack.mcmeta", mcmeta(R"("a replacement pack")")}, {"pack.png", "PNG"}});
    // The longer description and added icon change the size, so the archive is read again. Only
    // what the pack itself supplies is refreshed; version, authors and origin carry over.
    rows = resourcepacks::get_installation_resourcepacks(inst.id);
    EXPECT_EQ(rows.at(0).description, "a replacement pack");
    EXPECT_EQ(rows.at(0).version, "2.1");
    EXPECT_EQ(rows.at(0).authors, "Someone");
    EXPECT_EQ(rows.at(0).project_id, "proj");
    EXPECT_EQ(rows.at(0).website_url, "https://w");

    // Switched off: a new name, the origin is gone.
    EXPECT_EQ(resourcepacks::toggle_resourcepack(inst.id, "a.zip"), "a.zip.disabled");
    // Records are keyed by full file name, so a.zip.disabled starts afresh with no origin and
    // version "?".
    rows = resourcepacks::get_installation_resourcepacks(inst.id);
    EXPECT_FALSE(rows.at(0).project_id);
    EXPECT_FALSE(rows.at(0).source);
    EXPECT_FALSE(rows.at(0).version_id);
    EXPECT_EQ(rows.at(0).version, "?");
}

TEST_F(PackListing, OriginUpdatesOfFilesNotInTheFolderAndUnsafeNames) {
    // No such file exists, yet a record is still made: its name comes from stripping both
    // suffixes, and size and time stay 0.
    resourcepacks::update_resourcepack_cache(packs, "ghost.zip.disabled", {"p", "modrinth", "v"}, std::nullopt,
                                             std::nullopt);
    auto e = resourcepacks::load_cache(packs).at("ghost.zip.disabled");
    EXPECT_EQ(e.name, "ghost");
    EXPECT_EQ(e.version, "?");
    EXPECT_EQ(e.filesize, 0u);
    EXPECT_EQ(e.modified_at, 0u);
    EXPECT_EQ(e.project_id, "p");
    // Covers a slash, a backslash and a leading double dot; the single record left afterwards is
    // the ghost one.
    for (const char* bad : {"a/b.zip", "a\\b.zip", "..zip"})
        resourcepacks::update_resourcepack_cache(packs, bad, {"p", "modrinth"}, std::nullopt, std::nullopt);
    EXPECT_EQ(resourcepacks::load_cache(packs).size(), 1u);
    // The listing drops the record of a file that is not there.
    EXPECT_TRUE(resourcepacks::get_installation_resourcepacks(inst.id).empty());
    // The drop is saved to disk, not just left out of the returned rows.
    EXPECT_TRUE(resourcepacks::load_cache(packs).empty());

    // Unsafe names never read or write anything, even with no cache yet.
    const fs::path fresh = installs / inst.id / "elsewhere";
    fs::create_directories(fresh);
    resourcepacks::update_resourcepack_cache(fresh, "../x.zip", {"p", "modrinth"}, std::nullopt, std::nullopt);
    shaders::update_shader_cache(fresh, "a/b.zip", {"p", "modrinth"}, std::nullopt, std::nullopt);
    // An empty folder shows that a refused name doesn't even cause a cache file to be created.
    EXPECT_TRUE(fs::is_empty(fresh));
}

TEST_F(PackListing, InventoriesLeaveOutSwitchedOffPacksAndReadOnlyOrigins) {
    for (const char* f : {"shared.zip", "no-version.zip", "empty-version.zip", "off.zip.disabled", "plain.zip"})
        write_zip(packs / f, {{"pack.mcmeta", mcmeta(R"("x")")}});
    (void)resourcepacks::get_installation_resourcepacks(inst.id);
    resourcepacks::update_resourcepack_cache(packs, "shared.zip", {"p1", "modrinth", "v1"}, std::nullopt, std::nullopt);
    resourcepacks::update_resourcepack_cache(packs, "no-version.zip", {"p2", "modrinth"}, std::nullopt, std::nullopt);
    // An empty version id counts the same as an absent one, so this pack ends up local only.
    resourcepacks::update_resourcepack_cache(packs, "empty-version.zip", {"p3", "modrinth", ""}, std::nullopt,
                                             std::nullopt);
    // Its origin is complete, so only being switched off can keep it out of both lists.
    resourcepacks::update_resourcepack_cache(packs, "off.zip.disabled", {"p4", "modrinth", "v4"}, std::nullopt,
                                             std::nullopt);
    auto inv = resourcepacks::resourcepack_inventory(inst.id);
    EXPECT_EQ(inv.shared, (std::vector<resourcepacks::SharedContent>{{"shared.zip", "shared", "modrinth", "p1", "v1"}}));
    // Sorted here so that the check doesn't depend on the order the inventory returns.
    std::sort(inv.local_only.begin(), inv.local_only.end());
    EXPECT_EQ(inv.local_only, (std::vector<std::string>{"empty-version", "no-version", "plain"}));

    // The inventory reads only the origin keys: a record the listing would
    // refuse (no "filesize") still shares its pack.
    write_file(packs / ".resourcepack_cache.json",
               R"({"shared.zip":{"name":"Named","source":"modrinth","project_id":"p1","version_id":"v1"}})");
    inv = resourcepacks::resourcepack_inventory(inst.id);
    // The name comes from the record; deriving it from the file name would give "shared".
    EXPECT_EQ(inv.shared.at(0).name, "Named");
    EXPECT_TRUE(resourcepacks::resourcepack_inventory("ghost").shared.empty());
}

TEST_F(PackListing, ShaderPacksAreNeverOpened) {
    write_file(shaders_dir / "BSL.zip", "not an archive at all");
    // The metadata and icon are valid here, so their absence from the row and the cache shows the
    // archive was not read.
    write_zip(shaders_dir / "complementary.zip.disabled", {{"pack.mcmeta", mcmeta(R"("never read")")}, {"pack.png", "P"}});
    fs::create_directories(shaders_dir / "unpacked.zip");
    fs::create_directories(shaders_dir / "Unpacked");
    write_file(shaders_dir / "iris.jar", "x");

    auto rows = shaders::get_installation_shaders(inst.id);
    // Fatal, because the checks below index both rows.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "BSL");
    EXPECT_EQ(rows[0].version, "?");
    EXPECT_FALSE(rows[0].description);
    EXPECT_EQ(rows[1].name, "complementary");
    EXPECT_FALSE(rows[1].description);
    EXPECT_FALSE(rows[1].enabled);
    EXPECT_FALSE(shaders::load_cache(shaders_dir).at("complementary.zip.disabled").icon_path);
    EXPECT_EQ(get_installation(inst.id)->shader_packs_count, 2u);

    // A recorded version and authors survive a change of the file.
    shaders::update_shader_cache(shaders_dir, "BSL.zip", {"bsl", "modrinth", "v8"}, "8.2", "capt");
    // The changed time makes the recorded one stale, forcing the record to be rebuilt while its
    // version, authors and origin are kept.
    set_mtime(shaders_dir / "BSL.zip", 1600000000);
    rows = shaders::get_installation_shaders(inst.id);
    EXPECT_EQ(rows[0].version, "8.2");
    EXPECT_EQ(rows[0].authors, "capt");
    EXPECT_EQ(rows[0].project_id, "bsl");

    shaders::update_shader_cache(shaders_dir, "gone.zip", {"g", "modrinth"}, std::nullopt, std::nullopt);
    const auto gone = shaders::load_cache(shaders_dir).at("gone.zip");
    EXPECT_EQ(gone.name, "gone");
    EXPECT_EQ(gone.version, "?");
    EXPECT_EQ(gone.filesize, 0u);
    EXPECT_EQ(gone.modified_at, 0u);

    const auto inv = shaders::shader_inventory(inst.id);
    // gone.zip has a record at this point but no file, so it appears in neither list.
    EXPECT_EQ(inv.shared, (std::vector<resourcepacks::SharedContent>{{"BSL.zip", "BSL", "modrinth", "bsl", "v8"}}));
    EXPECT_TRUE(inv.local_only.empty());  // the switched-off pack is left out
}

TEST_F(PackListing, MissingFoldersListNothingAndWriteNothing) {
    // Non-zero counts are planted so that a listing which reset them to 0 would be noticed.
    update_installation_count(inst.id, "resource_packs", 4);
    update_installation_count(inst.id, "shader_packs", 3);
    fs::remove_all(packs);
    fs::remove_all(shaders_dir);
    EXPECT_TRUE(resourcepacks::get_installation_resourcepacks(inst.id).empty());
    EXPECT_TRUE(shaders::get_installation_shaders(inst.id).empty());
    // Listing must not recreate a missing folder, for instance by writing a cache into it.
    EXPECT_FALSE(fs::exists(packs));
    EXPECT_FALSE(fs::exists(shaders_dir));
    EXPECT_EQ(get_installation(inst.id)->resource_packs_count, 4u);
    EXPECT_EQ(get_installation(inst.id)->shader_packs_count, 3u);
    EXPECT_TRUE(resourcepacks::get_installation_resourcepacks("ghost").empty());
    EXPECT_TRUE(shaders::shader_inventory(inst.id).local_only.empty());
}

}  // namespace
}  // namespace wrenfold::installation
