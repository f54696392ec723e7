// The import sources over data-folder trees: where each launcher is found,
// which folders stand for its root, what it lists and what it imports.

#include <gtest/gtest.h>

#include <map>

#include "api/version_list_repository/version_list_repository.hpp"
#include "config/common_config.hpp"
#include "installation/commands.hpp"
#include "installation/import/curseforge.hpp"
#include "installation/import/gdlauncher.hpp"
#include "installation/import/mojang.hpp"
#include "installation/import/registry.hpp"
#include "installation/registry.hpp"
#include "import_fixture.hpp"
#include "support/log_capture.hpp"

namespace wrenfold::testing {
namespace {

namespace imp = installation::import;
using imp::common::ExternalInstance;
using imp::common::ExternalModloader;
using imp::curseforge::CurseForgeLayout;
using imp::gdlauncher::GdLauncherLayout;
using imp::mojang::MOJANG;
using imp::mojang::TLAUNCHER;

// These two share their names with objects in imp::registry. The unqualified names in this suite
// mean the objects here; the overlap cases at the end write imp::registry:: in full to get the
// registered ones.
const imp::source::DirectorySource<CurseForgeLayout> CURSEFORGE;
const imp::source::DirectorySource<GdLauncherLayout> GDLAUNCHER;

// `root` is the launcher's data folder, not its instances folder. The capital in "Instances" is
// CurseForge's, while GDLauncher's folder below is lower case, and on a case-sensitive file system
// mixing them up would leave the source with nothing to find.
void cf_instance(const fs::path& root, const std::string& folder, const std::string& json) {
    write_file(root / "Instances" / folder / "minecraftinstance.json", json);
}

void gd_instance(const fs::path& root, const std::string& folder, const std::string& json) {
    write_file(root / "instances" / folder / "config.json", json);
}

// The result points into `list`, so the vector must outlive it; a temporary passed here would
// leave it dangling. Of equal names the first wins, and no match gives null, which several callers
// dereference unchecked, so a missing name there crashes instead of failing an expectation.
const ExternalInstance* named(const std::vector<ExternalInstance>& list, std::string_view name) {
    for (const auto& i : list)
        if (i.name == name) return &i;
    return nullptr;
}

// Keeps the list's order, so comparing the result with a vector checks the sorting as well as the
// contents.
std::vector<std::string> names(const std::vector<ExternalInstance>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(i.name);
    return out;
}

// Adds nothing to ImportTest; TEST_F takes the suite's name from the class it is given.
class ImportSources : public ImportTest {};

// Passing needs two things of the search: it must go through the data folders in order, and it
// must move on from a folder that only looks like a root. The decoys below lie in `data`, which is
// searched first, so stopping at a bare name match would give the wrong path.
TEST_F(ImportSources, EachLauncherIsFoundAtItsFirstCandidateRootWithInstances) {
    // Decoys first in search order: a profiles file that is a folder, an
    // "Instances" that is a file, a GDLauncher root without instances.
    fs::create_directories(data / ".minecraft" / "launcher_profiles.json");
    // A plain file at the path where the instances folder belongs. The checks after the loop want
    // this root counted as 0 and listed as empty, without an exception.
    write_file(data / "curseforge" / "minecraft" / "Instances", "not a folder");
    fs::create_directories(data / "gdlauncher_next");

    const std::string one_profile = R"({"profiles":{"p":{"lastVersionId":"1.20.1"}}})";
    write_file(home / ".minecraft" / "launcher_profiles.json", one_profile);
    write_file(home / ".var" / "app" / "minecraft" / "TlauncherProfiles.json", one_profile);
    cf_instance(home / "curseforge" / "minecraft", "Pack", R"({"gameVersion":"1.20.1"})");
    gd_instance(data / "GDLauncher", "One", R"({"loader":{"mcVersion":"1.19.2"}})");

    // Held as pointers to the common base, so profile-based and folder-based sources go through
    // the same three checks.
    const std::pair<const imp::source::InstanceSource*, fs::path> cases[] = {
        {&MOJANG, home / ".minecraft"},
        {&TLAUNCHER, home / ".var" / "app" / "minecraft"},
        {&CURSEFORGE, home / "curseforge" / "minecraft"},
        {&GDLAUNCHER, data / "GDLauncher"},
    };
    for (const auto& [source, want] : cases) {
        EXPECT_EQ(first_root(*source), want);
        EXPECT_EQ(source->count(want), 1u) << want;
        EXPECT_FALSE(source->stores_unreadable_format(imp::common::data_dirs()));
    }
    // Asked directly about the decoys, to show that they are refused as roots and not merely
    // beaten by another candidate.
    EXPECT_FALSE(MOJANG.has_instances(data / ".minecraft"));
    EXPECT_FALSE(CURSEFORGE.has_instances(data / "curseforge" / "minecraft"));
    EXPECT_EQ(CURSEFORGE.count(data / "curseforge" / "minecraft"), 0u);
    EXPECT_TRUE(CURSEFORGE.list(data / "curseforge" / "minecraft").empty());

    // Both roots' data folders cross the layout's names, data folder first.
    const auto dirs = imp::common::data_dirs();
    // This order decides the results above: `home` comes last, so a root directly below it is
    // found only when the three earlier folders have none. ASSERT, because the numbers below are
    // worked out from these four entries.
    ASSERT_EQ(dirs, (std::vector<fs::path>{data, home / ".local" / "share", home / ".var" / "app", home}));
    // Four data folders times two folder names make 8. These are candidates, not roots that were
    // found: nothing was created under .local/share, yet it is counted. Index 1 is still in
    // `data`, so all names are tried in one data folder before the next folder's turn.
    EXPECT_EQ(GDLAUNCHER.default_roots(dirs).size(), 8u);
    EXPECT_EQ(GDLAUNCHER.default_roots(dirs)[1], data / "GDLauncher");
}

// A user may pick any of three levels, and normalize_root has to lead each back to the launcher's
// root. It climbs from a deeper folder but does not search downwards, as the refused parent of
// .minecraft shows.
TEST_F(ImportSources, TheDataFolderTheInstancesFolderOrOneInstanceGiveTheSameRoot) {
    const fs::path cf = data / "curseforge" / "minecraft";
    cf_instance(cf, "Pack", R"({"gameVersion":"1.20.1"})");
    const fs::path gd = data / "gdlauncher_next";
    // The null loader leaves this instance without a game version, yet the root is still
    // recognised: finding a root does not depend on its instances being readable.
    gd_instance(gd, "One", R"({"loader":null})");
    const fs::path mc = home / ".minecraft";
    // An empty object is enough here, since the file's presence marks the root and no profile is
    // needed.
    write_file(mc / "launcher_profiles.json", "{}");
    fs::create_directories(tmp / "empty");

    // The path with the trailing slash is a case of its own: its filename() is empty and its
    // parent_path() is "Instances" itself, so taking the parent once would stop one level too low.
    for (const fs::path& picked : {cf, cf / "Instances", cf / "Instances/", cf / "Instances" / "Pack"})
        EXPECT_EQ(CURSEFORGE.normalize_root(picked), cf) << picked;
    for (const fs::path& picked : {gd, gd / "instances", gd / "instances" / "One"})
        EXPECT_EQ(GDLAUNCHER.normalize_root(picked), gd) << picked;
    EXPECT_EQ(MOJANG.normalize_root(mc), mc);
    EXPECT_EQ(MOJANG.normalize_root(mc.parent_path()), std::nullopt);
    // The list's type is spelled out because the addresses are of different source types, from
    // which a bare braced list could not deduce a common one.
    for (const imp::source::InstanceSource* s :
         std::initializer_list<const imp::source::InstanceSource*>{&CURSEFORGE, &GDLAUNCHER, &MOJANG, &TLAUNCHER})
        EXPECT_EQ(s->normalize_root(tmp / "empty"), std::nullopt);
}

// Eighteen instances are made: twelve readable, six not. An unreadable one stays in the listing
// with a reason, so count() and list() agree on 18, while the stray file and the folder without a
// marker add to neither.
TEST_F(ImportSources, CurseForgeInstancesListByNameBytesAndUnreadableOnesWithWhy) {
    const fs::path root = data / "curseforge" / "minecraft";
    // This folder and the next are named in the opposite order to their instances, so the result
    // tells sorting by name from sorting by folder. By bytes "Zeta" comes before "alpha", since
    // capitals have lower values than small letters.
    cf_instance(root, "z", R"({"name":"alpha","gameVersion":"1.20.1"})");
    cf_instance(root, "a", R"({"name":"Zeta","gameVersion":"1.20.1"})");
    // With gameVersion empty, the version is taken from the loader's minecraftVersion, here
    // 1.20.1. NoVersion below has neither and is therefore unreadable.
    cf_instance(root, "LoaderOnly",
                R"({"gameVersion":"","baseModLoader":{"name":"forge-47.2.0","minecraftVersion":"1.20.1"}})");
    cf_instance(root, "Neo", R"({"gameVersion":"1.21.1","baseModLoader":{"name":"neoforge-21.1.77"}})");
    // Only the first dash separates loader from version, so the rest stays whole: "fabric" and
    // "0.15.11-1.20.1". Splitting at the last dash would give a loader called "fabric-0.15.11".
    cf_instance(root, "Fab", R"({"gameVersion":"1.20.1","baseModLoader":{"name":"fabric-0.15.11-1.20.1"}})");
    // A loader name without a version, whether the dash is missing as here or nothing follows it
    // as in the next one, gives an instance without a loader, not an unreadable one. The same goes
    // for a loader that is not supported, such as liteloader.
    cf_instance(root, "Bare", R"({"gameVersion":"1.20.1","baseModLoader":{"name":"forge"}})");
    cf_instance(root, "Dash", R"({"gameVersion":"1.20.1","baseModLoader":{"name":"forge-"}})");
    cf_instance(root, "Lite", R"({"gameVersion":"1.12.2","baseModLoader":{"name":"liteloader-1.12.2"}})");
    cf_instance(root, "NullLoader", R"({"gameVersion":"1.20.1","baseModLoader":null})");
    // A name of blanks is a name and is kept as written; the folder's name stands in only where
    // the JSON has none, as for "Bare".
    cf_instance(root, "Blank", R"({"name":"   ","gameVersion":"1.20.1"})");
    // An array is read by position, name first and game version second, and the result is a
    // readable instance.
    cf_instance(root, "Array", R"(["Listed as array","1.18.2"])");
    // Unreadable: no version, broken JSON, a repeated key, null for a text
    // with a default, a trailing comma.
    cf_instance(root, "NoVersion", R"({"name":"x","gameVersion":""})");
    cf_instance(root, "Broken", R"({"name":)");
    cf_instance(root, "Twice", R"({"gameVersion":"1.20.1","gameVersion":"1.20.2"})");
    cf_instance(root, "NullName", R"({"name":null,"gameVersion":"1.20.1"})");
    // Compare NullLoader above: null is accepted for the loader as a whole, but null for a text
    // inside it damages the file.
    cf_instance(root, "NullForge", R"({"gameVersion":"1.20.1","baseModLoader":{"name":"forge-1","forgeVersion":null}})");
    cf_instance(root, "Trailing", R"({"gameVersion":"1.20.1",})");
    // Not instances at all; a link to an instance is one.
    write_file(root / "Instances" / "stray.txt", "x");
    fs::create_directories(root / "Instances" / "NoMarker");
    // The real folder lies outside the root, so it can be listed only through the link made on the
    // next line.
    cf_instance(tmp / "elsewhere", "Linked", R"({"gameVersion":"1.19.4"})");
    fs::create_directory_symlink(tmp / "elsewhere" / "Instances" / "Linked", root / "Instances" / "Linked");

    // Must stand before the calls to list() and count(), whose log lines are counted below.
    LogCapture log;
    const auto all = CURSEFORGE.list(root);
    EXPECT_EQ(CURSEFORGE.count(root), 18u);
    EXPECT_EQ(all.size(), 18u);
    const auto list = readable(all);
    const std::vector<std::string> want{"   ",  "Bare",     "Dash",       "Fab",  "Linked", "Listed as array",
                                        "Lite", "LoaderOnly", "Neo", "NullLoader", "Zeta",   "alpha"};
    EXPECT_EQ(names(list), want);
    // The capture covers both list() and count(), so six means one line for each unreadable
    // instance from the two together; a second report from count() would make it twelve.
    EXPECT_EQ(log.matching("Failed to parse instance: ").size(), 6u);
    // The reason is a message key and the marker file's name, joined by a bar. The key tells a
    // file that cannot be read (damaged) from one that was read but names no game version
    // (noVersion).
    const std::string damaged = "import.unreadable.damaged|minecraftinstance.json";
    EXPECT_EQ(unreadable_reasons(all),
              (std::map<std::string, std::string>{
                  {"Broken", damaged},
                  {"NoVersion", "import.unreadable.noVersion|minecraftinstance.json"},
                  {"NullForge", damaged},
                  {"NullName", damaged},
                  {"Trailing", damaged},
                  {"Twice", damaged},
              }));
    // Listed by the folder's name, among the others by name bytes.
    EXPECT_EQ(all[0].name, "   ");
    // An unreadable entry carries an empty version, so code that uses the whole list cannot take
    // minecraft_version as given.
    EXPECT_EQ(named(all, "Broken")->minecraft_version, "");

    struct Want {
        std::string_view name;
        std::string version;
        std::optional<ExternalModloader> loader;
    };
    const Want wants[] = {
        {"LoaderOnly", "1.20.1", ExternalModloader{"forge", "47.2.0"}},
        {"Neo", "1.21.1", ExternalModloader{"neoforge", "21.1.77"}},
        {"Fab", "1.20.1", ExternalModloader{"fabric", "0.15.11-1.20.1"}},
        {"Bare", "1.20.1", std::nullopt},
        {"Dash", "1.20.1", std::nullopt},
        {"Lite", "1.12.2", std::nullopt},
        {"NullLoader", "1.20.1", std::nullopt},
        {"Listed as array", "1.18.2", std::nullopt},
        {"Linked", "1.19.4", std::nullopt},
    };
    // Looked up by name and not by index, so adding an instance above does not shift these
    // expectations.
    for (const auto& w : wants) {
        const auto* i = named(list, w.name);
        ASSERT_NE(i, nullptr) << w.name;
        EXPECT_EQ(i->minecraft_version, w.version) << w.name;
        EXPECT_EQ(i->modloader, w.loader) << w.name;
    }
    EXPECT_EQ(named(list, "LoaderOnly")->id, "LoaderOnly");
}

TEST_F(ImportSources, CurseForgeIconsAndCounts) {
    const fs::path root = data / "curseforge" / "minecraft";
    const fs::path pack = root / "Instances" / "Pack";
    // The capital extension checks that the type is chosen without regard to case. The content is
    // not a real image, so the expected URL also shows that the bytes are encoded without being
    // decoded as a picture.
    write_file(tmp / "cover.PNG", "png bytes");
    cf_instance(root, "Pack", R"({"gameVersion":"1.20.1","profileImagePath":")" + (tmp / "cover.PNG").string() + "\"}");
    // The image path leads nowhere, so the icon has to come from the instance folder. Of the three
    // images put there only c.webp qualifies: gif is not a supported type, and the search passes
    // over svg.
    cf_instance(root, "Fallback", R"({"gameVersion":"1.20.1","profileImagePath":"/nowhere/x.png"})");
    write_file(root / "Instances" / "Fallback" / "a.gif", "gif");
    write_file(root / "Instances" / "Fallback" / "b.svg", "svg");
    write_file(root / "Instances" / "Fallback" / "c.webp", "webp");
    cf_instance(root, "SvgOnly", R"({"gameVersion":"1.20.1"})");
    write_file(root / "Instances" / "SvgOnly" / "cover.svg", "<svg/>");
    // What is counted: two mods (a.jar and the disabled B.JAR), one resource pack, two shader
    // packs and two worlds. Extensions match in either case and a ".disabled" ending still counts,
    // while notes.txt and the loose file in saves do not.
    for (const char* f : {"mods/a.jar", "mods/B.JAR.disabled", "mods/notes.txt", "resourcepacks/r.zip",
                          "shaderpacks/s.ZIP", "shaderpacks/t.zip.disabled", "saves/W1/level.dat",
                          "saves/W2/level.dat", "saves/loose.txt"})
        write_file(pack / f, "x");
    // A folder with a mod's name must not count as a mod; if it did, mod_count would be 3.
    fs::create_directories(pack / "mods" / "folder.jar");

    const auto list = CURSEFORGE.list(root);
    const auto* p = named(list, "Pack");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->icon_path, "data:image/png;base64,cG5nIGJ5dGVz");
    EXPECT_EQ((std::array{p->mod_count, p->resourcepack_count, p->shaderpack_count, p->world_count}),
              (std::array{2u, 1u, 2u, 2u}));
    EXPECT_EQ(named(list, "Fallback")->icon_path, "data:image/webp;base64,d2VicA==");
    EXPECT_EQ(named(list, "SvgOnly")->icon_path, std::nullopt);
    // An svg can be encoded when it is asked for by path. That SvgOnly has no icon is thus a
    // choice of the folder search, not a limit of the encoder, which does refuse gif.
    EXPECT_EQ(imp::common::icon_to_data_url(root / "Instances" / "SvgOnly" / "cover.svg"),
              "data:image/svg+xml;base64,PHN2Zy8+");
    EXPECT_EQ(imp::common::icon_to_data_url(root / "Instances" / "Fallback" / "a.gif"), std::nullopt);
}

TEST_F(ImportSources, GdLauncherInstancesAndItsUnreadableNewerFormat) {
    const fs::path root = data / "gdlauncher_next";
    // Play time is given in milliseconds and listed in whole seconds, rounded down: 3600999
    // becomes 3600. The last launch stays in milliseconds. With no loaderVersion the loader is
    // kept with an empty version.
    gd_instance(root, "Fabric",
                R"({"loader":{"mcVersion":"1.19.2","loaderType":"fabric"},"timePlayed":3600999,"lastPlayed":1700000000000})");
    // "Forge" is matched without regard to case and listed as "forge". The 36.5 milliseconds are
    // less than a second and give 0, and the negative launch time becomes 0 instead of wrapping
    // round to a huge unsigned value.
    gd_instance(root, "Forge", R"({"loader":{"mcVersion":"1.20.1","loaderType":"Forge","loaderVersion":"47.2.0"},
                                   "timePlayed":36.5,"lastPlayed":-1})");
    gd_instance(root, "Odd", R"({"loader":{"mcVersion":"1.20.1","loaderType":"optifine"},"timePlayed":999})");
    // The loader key decides whether a config.json is an instance at all. Null still counts as
    // having the key, so this one is listed as lacking a version; NoLoader and the array in
    // NotObject are left out, which makes the count 5 of 7.
    gd_instance(root, "NullLoader", R"({"loader":null})");
    gd_instance(root, "NoVersion", R"({"loader":{"mcVersion":""}})");
    gd_instance(root, "NotObject", R"([{"loader":{}}])");
    gd_instance(root, "NoLoader", R"({"timePlayed":1})");

    const auto all = GDLAUNCHER.list(root);
    EXPECT_EQ(GDLAUNCHER.count(root), 5u);
    EXPECT_EQ(unreadable_reasons(all), (std::map<std::string, std::string>{
                                           {"NoVersion", "import.unreadable.noVersion|config.json"},
                                           {"NullLoader", "import.unreadable.noVersion|config.json"},
                                       }));
    const auto list = readable(all);
    // ASSERT, because the lines below index the list and would read past its end if it were
    // shorter.
    ASSERT_EQ(names(list), (std::vector<std::string>{"Fabric", "Forge", "Odd"}));
    EXPECT_EQ(list[0].modloader, (ExternalModloader{"fabric", ""}));
    EXPECT_EQ(list[0].total_played_time, 3600u);
    EXPECT_EQ(list[0].last_launch_time, 1700000000000u);
    EXPECT_EQ(list[1].modloader, (ExternalModloader{"forge", "47.2.0"}));
    EXPECT_EQ(list[1].total_played_time, 0u);
    EXPECT_EQ(list[1].last_launch_time, 0u);
    EXPECT_EQ(list[2].modloader, std::nullopt);
    EXPECT_EQ(list[2].total_played_time, 0u);

    // Only the newer format: present but unsupported; with a root as well: found.
    fs::remove_all(root);
    fs::create_directories(data / "gdlauncher_carbon");
    // The two answers belong together: no root is found, while the newer format is reported as
    // present, so a caller can tell "unsupported" from "not there".
    EXPECT_EQ(first_root(GDLAUNCHER), std::nullopt);
    EXPECT_TRUE(GDLAUNCHER.stores_unreadable_format(imp::common::data_dirs()));
    gd_instance(home / "GDLauncher", "One", R"({"loader":{"mcVersion":"1.19.2"}})");
    EXPECT_EQ(first_root(GDLAUNCHER), home / "GDLauncher");
    fs::remove_all(data / "gdlauncher_carbon");
    EXPECT_FALSE(GDLAUNCHER.stores_unreadable_format(imp::common::data_dirs()));
}

// The same profiles are written to the launcher's own game folder and to a foreign one. The
// listings differ by the three entries forge, OptiFine and NeoForge, which are passed over in our
// own folder: 6 names against 9. Two more are in neither: "neo", whose version cannot be parsed,
// and "empty", which names no version.
TEST_F(ImportSources, ProfilesOfThisLaunchersOwnGameFolderAndOfAnother) {
    const std::string profiles = R"({"profiles":{
        "forge":{"name":"Forge","type":"custom","lastVersionId":"1.20.1-forge-47.2.0"},
        "OptiFine":{"name":"OptiFine","type":"custom","lastVersionId":"1.20.1-OptiFine_HD_U_I6"},
        "NeoForge":{"name":"NeoForge","type":"custom","lastVersionId":"neoforge-21.1.77"},
        "Forge":{"name":"Upper","type":"custom","lastVersionId":"1.20.1"},
        "b-key":{"name":"Zed","lastVersionId":"1.20.1","gameDir":")" + (tmp / "zed").string() + R"("},
        "a-key":{"name":"Able","lastVersionId":"1.19.2","gameDir":"   ","icon":"data:image/png;base64,AAAA",
                 "javaArgs":" ","javaDir":"/usr/bin/java","created":"x"},
        "grass":{"name":"","lastVersionId":"1.18.2","icon":"Grass"},
        "same2":{"name":"Same","lastVersionId":"1.16.5"},
        "same1":{"name":"Same","lastVersionId":"1.16.4"},
        "neo":{"name":"NoGame","lastVersionId":"neoforge-21.1"},
        "empty":{"name":"Empty"}
    },"settings":{}})";
    write_file(game / "launcher_profiles.json", profiles);
    const fs::path other = home / ".minecraft";
    write_file(other / "launcher_profiles.json", profiles);

    const auto ours = MOJANG.list(game);
    // The profile "grass" has an empty name and is listed under its version, 1.18.2. "Upper" is
    // the key "Forge", which differs from the skipped "forge" in case and has a plain game
    // version; it stays.
    EXPECT_EQ(names(ours), (std::vector<std::string>{"1.18.2", "Able", "Same", "Same", "Upper", "Zed"}));
    EXPECT_EQ(ours[2].minecraft_version, "1.16.4");  // equal names stay in key order
    EXPECT_EQ(ours[0].icon_path, std::nullopt);
    // The warning goes to a profile without a game folder of its own. A gameDir of blanks, as Able
    // has, counts as none, while Zed's real path brings no warning.
    EXPECT_EQ(ours[0].warning, "shared_game_dir");
    const auto* able = named(ours, "Able");
    EXPECT_EQ(able->icon_path, "data:image/png;base64,AAAA");
    EXPECT_EQ(able->warning, "shared_game_dir");
    // Blank arguments are treated as not set, so they are not passed on as a text of spaces.
    EXPECT_EQ(able->java_args, std::nullopt);
    EXPECT_EQ(able->java_path, "/usr/bin/java");
    EXPECT_EQ(named(ours, "Zed")->warning, std::nullopt);

    const auto theirs = MOJANG.list(other);
    EXPECT_EQ(names(theirs), (std::vector<std::string>{"1.18.2", "Able", "Forge", "NeoForge", "OptiFine", "Same",
                                                       "Same", "Upper", "Zed"}));
    const auto* forge = named(theirs, "Forge");
    EXPECT_EQ(forge->modloader, (ExternalModloader{"forge", "47.2.0"}));
    EXPECT_EQ(forge->minecraft_version, "1.20.1");
    EXPECT_EQ(forge->notes, std::nullopt);
    const auto* optifine = named(theirs, "OptiFine");
    EXPECT_EQ(optifine->modloader, std::nullopt);
    // OptiFine is not a modloader here, so it is kept as a note instead. Only the underscore after
    // "OptiFine" turns into a space; those within HD_U_I6 remain.
    EXPECT_EQ(optifine->notes, "OptiFine HD_U_I6");
    EXPECT_EQ(named(theirs, "NeoForge")->modloader, (ExternalModloader{"neoforge", "21.1.77"}));
    EXPECT_EQ(MOJANG.count(other), 9u);
    // TLauncher reads its own file name only.
    EXPECT_TRUE(TLAUNCHER.list(other).empty());

    // A profile the listing passes over still imports.
    const auto imported = MOJANG.import(game, "forge");
    EXPECT_EQ(imported.installation.name, "Forge");
    EXPECT_EQ(imported.installation.modloader, (installation::model::Modloader{installation::model::LoaderType::Forge, "47.2.0"}));
    try {
        MOJANG.import(game, "missing");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Profile not found: missing");
    }
    // The key exists but its version cannot be parsed, and the message differs from that for a
    // missing key. ADD_FAILURE after each such call catches an import that does not throw.
    try {
        MOJANG.import(game, "neo");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Failed to parse profile: neo");
    }
    try {
        TLAUNCHER.import(other, "forge");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Failed to read TlauncherProfiles.json");
    }
    // One bad profile makes the whole file unreadable.
    write_file(other / "launcher_profiles.json", R"({"profiles":{"a":{"lastVersionId":"1.20.1"},"b":{"name":null}}})");
    EXPECT_TRUE(MOJANG.list(other).empty());
    // A file without profiles lists nothing but still counts as having instances, because
    // has_instances() looks for the file and not at its contents.
    write_file(other / "launcher_profiles.json", R"({"settings":{}})");
    EXPECT_TRUE(MOJANG.list(other).empty());
    EXPECT_TRUE(MOJANG.has_instances(other));
}

// Both aliases are looked up in the catalogue when profiles are listed. A profile without a name
// takes the resolved version as its name, so "r" is called 1.21, and falls back to the alias text
// when there is no catalogue.
TEST_F(ImportSources, LatestReleaseTakesTheCataloguesIdOrStaysAsWritten) {
    write_file(home / ".minecraft" / "launcher_profiles.json",
               R"({"profiles":{"r":{"name":"","lastVersionId":"latest-release"},
                               "s":{"name":"Snap","lastVersionId":"latest-snapshot"}}})");
    // Lists anew on each call, so each result reflects the catalogue set at that moment. It
    // returns a copy because the list it searches ends with the call.
    const auto by_id = [&](const std::string& id) {
        for (const auto& i : MOJANG.list(home / ".minecraft"))
            if (i.id == id) return i;
        ADD_FAILURE() << id;
        return ExternalInstance{};
    };
    EXPECT_EQ(by_id("r").name, "1.21");
    EXPECT_EQ(by_id("r").minecraft_version, "1.21");
    EXPECT_EQ(by_id("s").minecraft_version, "24w14a");

    api::version_list_repository::VERSION_REPOSITORY.replace(nullptr);
    // Both profiles are read while the catalogue is gone, and it is put back before anything is
    // checked. The repository is global, so leaving it empty would reach tests that run later.
    const auto r = by_id("r");
    const auto s = by_id("s");
    api::version_list_repository::set_version_repository(small_catalogue());
    EXPECT_EQ(r.name, "latest-release");
    EXPECT_EQ(r.minecraft_version, "latest-release");
    EXPECT_EQ(s.minecraft_version, "latest-snapshot");
}

TEST_F(ImportSources, InstanceIdsAreOnePlainFolderName) {
    const fs::path root = data / "curseforge" / "minecraft";
    cf_instance(root, "name", R"({"gameVersion":"1.20.1"})");
    cf_instance(tmp / "other", "x", R"({"gameVersion":"1.20.1"})");
    // Each id would lead somewhere other than a direct child of the instances folder: up, down, to
    // the folder itself or to an absolute path. The id is refused as such, before the question
    // whether anything exists there.
    for (const std::string id : {"../other", "a/b", "", ".", "..", "/abs", "name/x"}) {
        try {
            CURSEFORGE.import(root, id);
            ADD_FAILURE() << id;
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), "Invalid instance id: " + id);
        }
    }
    EXPECT_TRUE(registry_copy().installations.empty());
    try {
        // A well-formed id with no folder behind it gets past the id check and fails on reading,
        // hence the other message.
        CURSEFORGE.import(root, "gone");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.what(), "Failed to parse instance: " + (root / "Instances" / "gone").string());
    }
    EXPECT_TRUE(registry_copy().installations.empty());
    // A trailing slash is tolerated and dropped: "name/" still names one folder, unlike "name/x"
    // above.
    const auto imported = CURSEFORGE.import(root, "name/");
    EXPECT_EQ(imported.installation.name, "name");
    EXPECT_EQ(registry_copy().installations.size(), 1u);
}

TEST_F(ImportSources, AnImportKeepsIconLoaderPlayedTimeAndCounts) {
    const fs::path root = data / "gdlauncher_next";
    gd_instance(root, "Fabric",
                R"({"loader":{"mcVersion":"1.20.4","loaderType":"fabric","loaderVersion":"0.15.11"},
                    "timePlayed":3600000,"lastPlayed":1700000000000})");
    const fs::path dir = root / "instances" / "Fabric";
    write_file(dir / "icon.png", "png");
    write_file(dir / "mods" / "a.jar", "mod a");
    write_file(dir / "mods" / "b.jar", "mod b");
    write_file(dir / "saves" / "W" / "level.dat", "world");
    write_file(dir / "options.txt", "fov:90");

    const auto imported = GDLAUNCHER.import(root, "Fabric");
    EXPECT_EQ(imported.missing, 0u);
    const auto& i = imported.installation;
    EXPECT_EQ(i.id, "Fabric");
    EXPECT_EQ(i.version, "1.20.4");
    EXPECT_EQ(i.version_type, "Release");
    EXPECT_EQ(i.modloader, (installation::model::Modloader{installation::model::LoaderType::Fabric, "0.15.11"}));
    EXPECT_EQ(i.icon, (installation::model::Image{"data:image/png;base64,cG5n", installation::model::ImageType::File}));
    // The unit changes twice: 3600000 ms in the file is 3600 s in the listing and is stored in the
    // installation as milliseconds again. Dropping either conversion would be off by a factor of
    // 1000.
    EXPECT_TRUE(i.played_time == 3600u * 1000u);
    EXPECT_TRUE(i.last_launch_time == 1700000000000u);
    EXPECT_EQ(read_file(installs / "Fabric" / "options.txt"), "fov:90");
    EXPECT_EQ(read_file(installs / "Fabric" / "saves" / "W" / "level.dat"), "world");
    // The counts are read from the installations as listed afterwards, so they reflect the files
    // that arrived in the new folder and not the numbers of the source listing.
    const auto all = installation::get_all_installations();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].mods_count, 2u);
    EXPECT_EQ(all[0].worlds_count, 1u);
    // The source is left as it was.
    EXPECT_TRUE(fs::exists(dir / "mods" / "a.jar"));
}

TEST_F(ImportSources, HostileNamesBecomeFolderIds) {
    const fs::path root = data / "curseforge" / "minecraft";
    cf_instance(root, "one", R"({"name":"../../evil","gameVersion":"1.20.1"})");
    // The raw string leaves the escapes to the JSON parser, so the name holds one backslash and a
    // real control character next to the colon and the slash.
    cf_instance(root, "two", R"({"name":"a:b/c\\d\u0001","gameVersion":"1.20.1"})");
    cf_instance(root, "three", R"({"name":"..","gameVersion":"1.20.1"})");
    // The ids are plain folder names; only the display names are hostile. What is tested is thus
    // the id made from the name for the new installation, whose folder must lie directly in
    // `installs`.
    for (const char* id : {"one", "two", "three"}) {
        const auto imported = CURSEFORGE.import(root, id);
        const auto& i = imported.installation;
        EXPECT_TRUE(installation::is_folder_name(i.id)) << i.id;
        EXPECT_EQ(i.game_directory_path().parent_path(), installs) << i.id;
        EXPECT_TRUE(fs::is_directory(i.game_directory_path())) << i.id;
    }
    EXPECT_FALSE(fs::exists(tmp / "evil"));
    EXPECT_EQ(registry_copy().installations.size(), 3u);
}

// Every file below `dir` with its bytes, links not followed.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        // Folders get an entry too, so a comparison of two trees also notices an empty folder that
        // was added or removed.
        out[rel] = e.is_regular_file() ? read_file(e.path()) : std::string("<folder>");
    }
    return out;
}

// The copy has to be refused before it starts: with the destination inside the source, it would
// find its own output among the files to copy. So besides the error, each part checks that nothing
// was registered and that the source is unchanged.
TEST_F(ImportSources, AFailedImportLeavesNoInstallation) {
    // The profile's game folder holds the installations folder itself.
    write_file(home / ".minecraft" / "launcher_profiles.json",
               R"({"profiles":{"p":{"name":"Whole","lastVersionId":"1.20.1","gameDir":")" + tmp.path().string() +
                   R"("}}})");
    write_file(tmp / "saves" / "World" / "level.dat", "the world");
    try {
        MOJANG.import(home / ".minecraft", "p");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.what(), "Source and destination overlap: " + tmp.path().string() + " <-> " +
                                (installs / "Whole").string());
    }
    EXPECT_TRUE(registry_copy().installations.empty());
    EXPECT_FALSE(fs::exists(installs / "Whole"));
    EXPECT_EQ(read_file(tmp / "saves" / "World" / "level.dat"), "the world");

    // The installations folder lies inside the instance's game folder, so the
    // new installation's folder would lie inside what it copies.
    struct Case {
        const imp::source::InstanceSource* source;
        std::string instances;  // below the launcher's root
        std::map<std::string, std::string> marker;
        std::string game;  // the game folder below the instance folder
    };
    const Case cases[] = {
        {&imp::registry::PRISM, "instances",
         {{"instance.cfg", "name=Pack\n"},
          {"mmc-pack.json", R"({"components":[{"uid":"net.minecraft","cachedVersion":"1.20.1"}]})"}},
         ".minecraft"},
        {&imp::registry::CURSEFORGE, "Instances", {{"minecraftinstance.json", R"({"name":"Pack","gameVersion":"1.20.1"})"}}, ""},
        {&imp::registry::MODRINTH, "profiles", {{"profile.json", R"({"name":"Pack","game_version":"1.20.1"})"}}, ""},
        {&imp::registry::ATLAUNCHER, "instances",
         {{"instance.json", R"({"launcher":{"name":"Pack","minecraftVersion":"1.20.1"}})"}}, ""},
        {&imp::registry::GDLAUNCHER, "instances", {{"config.json", R"({"loader":{"mcVersion":"1.20.1"}})"}}, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A root of its own for each launcher, so nothing left by one case can affect the next.
        const fs::path root = tmp / ("launcher" + std::to_string(n++));
        const fs::path instance = root / c.instances / "Pack";
        for (const auto& [name, text] : c.marker) write_file(instance / name, text);
        const fs::path game_dir = c.game.empty() ? instance : instance / c.game;
        write_file(game_dir / "saves" / "World" / "level.dat", "the world");
        write_file(game_dir / "mods" / "a.jar", "mod");
        write_file(game_dir / "options.txt", "fov:90");
        // Hides the fixture's `installs` within the loop. It lies in the folder to be copied,
        // which is what makes source and destination overlap.
        const fs::path installs = game_dir / "wrenfold";
        fs::create_directories(installs);
        // Taken after the installations folder is made, so that empty folder is part of the
        // expected state and any entry the failed import leaves in it shows as a difference.
        const auto before = tree_of(instance);
        config::common_config::COMMON_CONFIG->lock()->minecraft_settings.default_installations_path = installs;

        try {
            c.source->import(root, "Pack");
            ADD_FAILURE() << root;
        } catch (const Error& e) {
            // rfind with position 0 tests for a prefix: only the source side of the message is
            // compared, and the destination after it is left open.
            EXPECT_EQ(std::string(e.what()).rfind("Source and destination overlap: " + game_dir.string(), 0), 0u)
                << e.what();
        }
        EXPECT_TRUE(registry_copy().installations.empty()) << root;
        EXPECT_EQ(tree_of(instance), before) << root;
    }
}

}  // namespace
}  // namespace wrenfold::testing
