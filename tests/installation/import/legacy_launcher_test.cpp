// The Legacy Launcher layout over trees under the test's own home: its
// settings files, where its game folder is, which folder each version keeps
// its game files in, and what a version lists and imports as.

#include <gtest/gtest.h>

#include <map>

#include "installation/import/legacy_launcher.hpp"
#include "platform/error.hpp"
#include "import_fixture.hpp"

namespace wrenfold::testing {
namespace {

namespace imp = installation::import;
namespace ll = imp::legacy_launcher;
using imp::common::ExternalInstance;
using imp::common::ExternalModloader;
using ll::Separation;
using ll::Settings;
using ll::SettingsKind;
using ll::SettingsLocation;

// Builds small launcher trees in the fixture's temporary and home folders and checks what the
// Legacy Launcher layout makes of them. The first tests call the parsing helpers directly:
// properties text, then settings files, then the candidate roots and the separation mode that
// follow from them. The later ones go through one shared source, LEGACY, which detects a root,
// normalizes a picked folder, lists the versions and imports one. Order inside a test matters,
// because many steps add, rewrite or remove a file and then ask the same question again.
const imp::source::DirectorySource<ll::LegacyLauncherLayout> LEGACY;

// The result points into `list`, so the vector has to outlive it. Null means that no instance has
// that name.
const ExternalInstance* named(const std::vector<ExternalInstance>& list, std::string_view name) {
    for (const auto& i : list)
        if (i.name == name) return &i;
    return nullptr;
}

// Every file below `dir` with its bytes.
std::map<std::string, std::string> tree(const fs::path& dir) {
    // Keyed by relative path, so comparing two snapshots shows added, removed and changed files.
    // Folders get a fixed marker as their value, which makes a new empty folder show up too.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
    return out;
}

TEST(LegacyProperties, EscapesSurrogatesAndLineRules) {
    const std::pair<std::string, std::map<std::string, std::string>> cases[] = {
        {R"(dir=C\:\\Games)", {{"dir", "C:\\Games"}}},
        {R"(e=\u00e9)", {{"e", "é"}}},
        {R"(e=\uD83D\uDE00!)", {{"e", "😀!"}}},
        {R"(e=x\uZZZZy)", {{"e", "xy"}}},
        {R"(e=\uD83Dx)", {{"e", "\uFFFDx"}}},
        {R"(e=\uDE00\uD83D)", {{"e", "\uFFFD\uFFFD"}}},
        {R"(e=\uD83D\uZZZZ\uDE00)", {{"e", "😀"}}},
        {R"(e=\u+041\u41)", {{"e", "AA"}}},
        {R"(e=a\u)", {{"e", "a"}}},
        {R"(e=\u12é4x)", {{"e", "x"}}},
        {R"(e=t\tn\nr\rf\f\q\é\=)", {{"e", "t\tn\nr\rf\fqé="}}},
        {R"(e=end\)", {{"e", "end"}}},
        {"  \u3000key \t=  \t value  ", {{"key", "value  "}}},
        {"#a=b\n!c=d\nno separator\n   \n\n =empty key", {{"", "empty key"}}},
        {"k=1\r\nk=2\r\nj=w\r\n", {{"k", "2"}, {"j", "w"}}},
        {"a:b = c=d", {{"a:b", "c=d"}}},
        {R"(k\u0041=\u0041)", {{"k\\u0041", "A"}}},
        {"k=\\\nnext=line", {{"k", ""}, {"next", "line"}}},
        {"k=é ", {{"k", "é "}}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(ll::parse_properties(text), want) << text;

    // One flush covers three kinds of unit: a plain letter, a surrogate pair and a low half left
    // alone. The text is appended after the "x" already in `out`, and the units are cleared so
    // that a second flush cannot write them again.
    std::u16string units{u'a', 0xD83D, 0xDE00, 0xDC00};
    std::string out = "x";
    ll::flush_utf16(units, out);
    EXPECT_EQ(out, "xa😀\uFFFD");
    EXPECT_TRUE(units.empty());
}

class LegacyLauncher : public ImportTest {
  protected:
    // A root with its two markers.
    static void make_root(const fs::path& root) {
        // Root detection wants both entries. The versions folder stays empty here, which is
        // enough: a root counts before it holds any version.
        write_file(root / "tlauncher_profiles.json", "{}");
        fs::create_directories(root / "versions");
    }
    // The path comes from the code under test, versions/<id>/<id>.json, so folder and file name
    // agree. A version with a differently named file has to be written by hand.
    static void put_version(const fs::path& root, const std::string& id, const std::string& json) {
        write_file(ll::manifest_path(root / "versions", id), json);
    }
    fs::path package() const { return ll::package_dir(home); }
};

TEST_F(LegacyLauncher, SettingsFilesGiveAnAbsoluteGameFolderAndTheSeparation) {
    const fs::path file = tmp / "s" / "tl.properties";
    const SettingsLocation at{SettingsKind::Package, file};
    const std::pair<std::string, std::optional<Settings>> cases[] = {
        {"minecraft.gamedir.separate = Version", Settings{std::nullopt, Separation::Version}},
        {"minecraft.gamedir.separate=TRUE", Settings{std::nullopt, Separation::None}},
        {"minecraft.gamedir.separate=true ", Settings{std::nullopt, Separation::Family}},
        {"minecraft.gamedir.separate=FAMILY", Settings{std::nullopt, Separation::Family}},
        {"minecraft.gamedir.separate=nOnE", Settings{std::nullopt, Separation::None}},
        {"minecraft.gamedir.separate=versions", Settings{std::nullopt, Separation::None}},
        {"minecraft.gamedir=/data/mc ", Settings{"/data/mc ", Separation::None}},
        {"minecraft.gamedir=  \\u0020 ", Settings{std::nullopt, Separation::None}},
        // A relative folder would depend on the launcher's working directory.
        {"minecraft.gamedir=games/mc\nminecraft.gamedir.separate=version", Settings{std::nullopt, Separation::Version}},
        {"minecraft.gamedir=~/mc", Settings{std::nullopt, Separation::None}},
        {"", Settings{}},
        {"minecraft.gamedir=\xff", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        // `at` is made once and the file is rewritten for each case, so read() must go to the disk
        // on each call.
        write_file(file, text);
        EXPECT_EQ(at.read(), want) << text;
    }
    // A missing file and a folder in its place read as nullopt too. Callers can thus pass over
    // such a location, where an empty but readable file would still give settings.
    fs::remove(file);
    EXPECT_EQ(at.read(), std::nullopt);
    fs::create_directories(file);
    EXPECT_EQ(at.read(), std::nullopt);
}

TEST_F(LegacyLauncher, PackageSettingsStartWithTheFileThatTlArgsNames) {
    const fs::path p = package();
    // The order is the priority: vectors compare element by element, so swapping two locations
    // fails the test.
    const std::vector<SettingsLocation> usual{{SettingsKind::PackageLauncher, p / "launcher" / "tlauncher.cfg"},
                                              {SettingsKind::PackageLauncher, p / "launcher" / "tlauncher.properties"},
                                              {SettingsKind::Package, p / "tl.properties"}};
    EXPECT_EQ(ll::package_settings(p), usual);
    // Lines are trimmed and blank ones skipped, so in the first case the name is
    // "custom.properties" and the later "other" is ignored. A relative name is joined to the
    // package folder and an absolute one is kept. The flag must be a whole line with the name
    // after it; a file that is not UTF-8 adds nothing.
    const std::pair<std::string, std::optional<fs::path>> args[] = {
        {"--debug\r\n --settings \r\n\r\n  custom.properties  \r\nother", p / "custom.properties"},
        {"--settings\n/etc/tl/elsewhere.properties", fs::path("/etc/tl/elsewhere.properties")},
        {"--settings\n\n  \n", std::nullopt},
        {"--settingsx\nfoo", std::nullopt},
        {"custom.properties\n--settings", std::nullopt},
        {"\xff\n--settings\nx", std::nullopt},
    };
    for (const auto& [text, first] : args) {
        write_file(p / "tl.args", text);
        // A fresh copy per case, since the insert below would otherwise pile up from one case to
        // the next.
        auto want = usual;
        if (first) want.insert(want.begin(), SettingsLocation{SettingsKind::Package, *first});
        EXPECT_EQ(ll::package_settings(p), want) << text;
    }
    // The last "tl.args" written above is unreadable, so the package adds just its three usual
    // files. The two legacy files follow, at indexes 3 and 4.
    auto all = ll::settings_locations(home);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[3], (SettingsLocation{SettingsKind::Legacy, home / ".tlauncher" / "legacy.properties"}));
    EXPECT_EQ(all[4], (SettingsLocation{SettingsKind::Legacy, home / "tlauncher" / "legacy.properties"}));
}

TEST_F(LegacyLauncher, DefaultRootsPutTheNamedGameFoldersFirst) {
    const fs::path named_dir = tmp / "data" / "mc";
    write_file(package() / "tl.properties", "minecraft.gamedir=" + named_dir.string());
    // A relative game folder is dropped on reading, so this file adds no candidate and `named_dir`
    // stands alone at the front.
    write_file(home / "tlauncher" / "legacy.properties", "minecraft.gamedir=relative/mc");
    const auto dirs = imp::common::data_dirs();
    ASSERT_EQ(dirs.size(), 4u);
    // One named folder and three candidates for each of the four base folders make 1 + 4 * 3 = 13
    // paths, in exactly this order.
    std::vector<fs::path> want{named_dir};
    for (const auto& b : dirs) {
        want.push_back(ll::package_dir(b) / "game");
        want.push_back(b / ".minecraft");
        want.push_back(b / "minecraft");
    }
    EXPECT_EQ(LEGACY.default_roots(dirs), want);

    // Detection takes the first candidate that is a root.
    EXPECT_EQ(first_root(LEGACY), std::nullopt);
    // The roots are made from the lowest candidate to the highest, so each new one must take over
    // from the one before it.
    make_root(home / ".minecraft");
    EXPECT_EQ(first_root(LEGACY), home / ".minecraft");
    make_root(package() / "game");
    EXPECT_EQ(first_root(LEGACY), package() / "game");
    make_root(named_dir);
    EXPECT_EQ(first_root(LEGACY), named_dir);
    // Both markers are needed, the profile file as a regular file.
    fs::remove(named_dir / "tlauncher_profiles.json");
    fs::create_directories(named_dir / "tlauncher_profiles.json");
    EXPECT_FALSE(LEGACY.has_instances(named_dir));
    fs::remove_all(package() / "game" / "versions");
    EXPECT_FALSE(LEGACY.has_instances(package() / "game"));
    // The named folder and the package's game folder each lack a marker now, so detection falls
    // back to the root that was made first and is still whole.
    EXPECT_EQ(first_root(LEGACY), home / ".minecraft");
}

TEST_F(LegacyLauncher, APickedPackageFolderStandsForItsGameFolder) {
    const fs::path p = tmp / "picked";
    // The settings file marks the folder as a package, but that alone is not enough: without a
    // root in "game" the answer stays nullopt.
    write_file(p / "tl.properties", "minecraft.gamedir.separate=family");
    EXPECT_EQ(LEGACY.normalize_root(p), std::nullopt);
    make_root(p / "game");
    EXPECT_EQ(LEGACY.normalize_root(p), p / "game");
    // A trailing slash gives the path an empty last element, which must not hide the settings
    // files.
    EXPECT_EQ(LEGACY.normalize_root(tmp / "picked/"), p / "game");
    // The settings' own game folder wins; the generic rules still apply when
    // no settings file is readable.
    const fs::path elsewhere = tmp / "elsewhere";
    make_root(elsewhere);
    // This file is asked before "tl.properties", so its game folder wins although `p / "game"` is
    // still a valid root.
    write_file(p / "launcher" / "tlauncher.properties", "minecraft.gamedir=" + elsewhere.string());
    EXPECT_EQ(LEGACY.normalize_root(p), elsewhere);
    put_version(elsewhere, "1.20.1", R"({"type":"release"})");
    EXPECT_EQ(LEGACY.normalize_root(elsewhere), elsewhere);
    EXPECT_EQ(LEGACY.normalize_root(elsewhere / "versions"), elsewhere);
    EXPECT_EQ(LEGACY.normalize_root(elsewhere / "versions" / "1.20.1"), elsewhere);

    const fs::path legacy = tmp / "old";
    // No key here concerns the game folder. Being readable is enough for the file to mark its
    // folder, and "game" beside it is then tried.
    write_file(legacy / "legacy.properties", "x=y");
    EXPECT_EQ(LEGACY.normalize_root(legacy), std::nullopt);
    make_root(legacy / "game");
    EXPECT_EQ(LEGACY.normalize_root(legacy), legacy / "game");
    write_file(legacy / "legacy.properties", "minecraft.gamedir=" + elsewhere.string());
    EXPECT_EQ(LEGACY.normalize_root(legacy), elsewhere);
    EXPECT_EQ(LEGACY.normalize_root(tmp / "nothing"), std::nullopt);
}

TEST_F(LegacyLauncher, TheFirstReadableSettingsFileThatGovernsTheRootDecides) {
    const auto dirs = imp::common::data_dirs();
    const fs::path x = tmp / "x";
    const fs::path root = x / "game";
    make_root(root);
    // Unknown is not None: it says that no readable settings file governs the root, and parsing
    // then looks at which folders exist.
    EXPECT_EQ(ll::separation_for(root, dirs), Separation::Unknown);
    write_file(x / "tl.properties", "minecraft.gamedir.separate=family");
    EXPECT_EQ(ll::separation_for(root, dirs), Separation::Family);
    // Without a game folder of its own, a package file speaks for "game" in that package and not
    // for a sibling folder.
    EXPECT_EQ(ll::separation_for(tmp / "x" / "other", dirs), Separation::Unknown);
    // The package's launcher folder is asked before "tl.properties".
    write_file(x / "launcher" / "tlauncher.properties", "minecraft.gamedir.separate=version");
    EXPECT_EQ(ll::separation_for(root, dirs), Separation::Version);
    // A file naming another game folder does not govern this one; the next does.
    write_file(x / "launcher" / "tlauncher.properties", "minecraft.gamedir=" + (tmp / "y").string());
    EXPECT_EQ(ll::separation_for(root, dirs), Separation::Family);
    // The path is written with a "." and a trailing slash but means the same folder, so the file
    // governs the root. It sets no separation, and that counts as None: the search stops here and
    // does not go on to the family mode in "tl.properties".
    write_file(x / "launcher" / "tlauncher.properties", "minecraft.gamedir=" + (x / "." / "game/").string());
    EXPECT_EQ(ll::separation_for(root, dirs), Separation::None);

    // The base folders' files: a package under the home, then "legacy.properties".
    const fs::path dot = home / ".minecraft";
    make_root(dot);
    EXPECT_EQ(ll::separation_for(dot, dirs), Separation::Unknown);
    write_file(home / "tlauncher" / "legacy.properties", "minecraft.gamedir.separate=version");
    EXPECT_EQ(ll::separation_for(dot, dirs), Separation::Version);
    // A legacy file that names no game folder governs by folder name. "minecraft" matches and
    // "Minecraft" does not, as the comparison heeds letter case.
    EXPECT_EQ(ll::separation_for(tmp / "minecraft", dirs), Separation::Version);
    EXPECT_EQ(ll::separation_for(tmp / "Minecraft", dirs), Separation::Unknown);
    // The dotted folder comes before "tlauncher" in the list of locations, so its family mode
    // replaces the version mode found a moment ago.
    write_file(home / ".tlauncher" / "legacy.properties", "minecraft.gamedir.separate=family");
    EXPECT_EQ(ll::separation_for(dot, dirs), Separation::Family);
    // "tl.args" puts mine.properties ahead of the other locations. It names this very root and
    // sets no separation, so the result is None although both legacy files give a mode.
    write_file(package() / "tl.args", "--settings\nmine.properties");
    write_file(package() / "mine.properties", "minecraft.gamedir=" + dot.string());
    EXPECT_EQ(ll::separation_for(dot, dirs), Separation::None);
    // A package file has "game" beside it, while a file in the launcher folder has it one level
    // up. The last check uses bare names, whose parent paths are empty; two empty parents must not
    // count as the same package.
    EXPECT_TRUE((SettingsLocation{SettingsKind::Package, package() / "mine.properties"}).governs(std::nullopt, package() / "game"));
    EXPECT_TRUE((SettingsLocation{SettingsKind::PackageLauncher, package() / "launcher" / "tlauncher.cfg"})
                    .governs(std::nullopt, package() / "game"));
    EXPECT_FALSE((SettingsLocation{SettingsKind::Package, "tl.properties"}).governs(std::nullopt, "game"));
}

TEST_F(LegacyLauncher, WithoutSettingsTheVersionsThenTheFamilysFolderElseTheSharedRoot) {
    const fs::path root = home / ".minecraft";
    make_root(root);
    put_version(root, "1.20.1", R"({"type":"release"})");
    // The number of mods tells the folders apart: one in the version's folder, two in the family's
    // and one in the root. No settings file exists, so parse() works in the Unknown mode.
    write_file(root / "home" / "1.20.1" / "mods" / "a.jar", "a");
    write_file(root / "home" / "1.20" / "mods" / "b.jar", "b");
    write_file(root / "home" / "1.20" / "mods" / "c.jar", "c");
    write_file(root / "mods" / "d.jar", "d");
    const fs::path version = root / "versions" / "1.20.1";

    auto parsed = LEGACY.layout().parse(root, version);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->game_dir, root / "home" / "1.20.1");
    EXPECT_EQ(parsed->instance.mod_count, 1u);
    EXPECT_EQ(parsed->instance.warning, std::nullopt);
    // Removing a folder forces the next choice: first the version's own, then the family's, "1.20"
    // for 1.20.1, then the root itself, which brings the shared folder warning.
    fs::remove_all(root / "home" / "1.20.1");
    parsed = LEGACY.layout().parse(root, version);
    EXPECT_EQ(parsed->game_dir, root / "home" / "1.20");
    EXPECT_EQ(parsed->instance.mod_count, 2u);
    fs::remove_all(root / "home" / "1.20");
    parsed = LEGACY.layout().parse(root, version);
    EXPECT_EQ(parsed->game_dir, root);
    EXPECT_EQ(parsed->instance.mod_count, 1u);
    EXPECT_EQ(parsed->instance.warning, "shared_game_dir");

    // Each mode as the settings give it; a family that is no folder name
    // keeps the game files in the root.
    put_version(root, "odd", R"({"type":"release","family":"../../escape"})");
    const fs::path odd = root / "versions" / "odd";
    struct Case {
        Separation s;
        fs::path version;
        fs::path game_dir;
    };
    // Both folders below "home" are gone by now. A mode that is set names its folder even if it
    // does not exist, whereas Unknown takes just existing ones. "odd" has a family that cannot be
    // used, but its id is a fine folder name, so the Version mode still separates it.
    const Case cases[] = {
        {Separation::None, version, root},
        {Separation::Family, version, root / "home" / "1.20"},
        {Separation::Version, version, root / "home" / "1.20.1"},
        {Separation::Family, odd, root},
        {Separation::Version, odd, root / "home" / "odd"},
        {Separation::Unknown, odd, root},
    };
    fs::create_directories(tmp / "escape");
    for (const auto& c : cases) {
        const auto p = ll::parse_version(root, c.version, c.s);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->game_dir, c.game_dir) << c.version << " " << static_cast<int>(c.s);
        // Checked both ways: the warning must be there when the game folder is the root and must
        // be missing otherwise.
        EXPECT_EQ(p->instance.warning == "shared_game_dir", c.game_dir == root) << c.version;
    }
}

// A package under the home whose game folder separates by family, with a
// Forge 1.12.2 version that keeps mods as libraries.
class LegacyLauncherInstances : public LegacyLauncher {
  protected:
    void SetUp() override {
        LegacyLauncher::SetUp();
        root = package() / "game";
        make_root(root);
        // Naming "tl.properties" here moves it ahead of the launcher folder's file. That file is
        // readable and sets no separation, so if it came first it would settle the mode as None.
        write_file(package() / "tl.args", "--settings\ntl.properties\n");
        write_file(package() / "tl.properties", "minecraft.gamedir.separate=family\n");
        write_file(package() / "launcher" / "tlauncher.properties", "# other keys only\nlogin.version=2\n");
        // The two legacy files give other modes on purpose. They are asked after the package's
        // files, so a result other than the family folder would show a wrong order.
        write_file(home / ".tlauncher" / "legacy.properties", "minecraft.gamedir.separate=version");
        write_file(home / "tlauncher" / "legacy.properties", "minecraft.gamedir.separate=none");

        put_version(root, "1.12.2", R"({"type":"release","libraries":[
            {"name":"org.lwjgl.lwjgl:lwjgl:2.9.4"},
            {"name":"org.lwjgl.lwjgl:lwjgl-platform:2.9.4","natives":{"linux":"natives-linux"}}]})");
        // The entries each try one case: two jars with the same file name, a mod marked by "mod"
        // instead of "type", one that the game folder has as well, one without a file, one leading
        // out of the libraries and one for another system.
        put_version(root, "Forge 1.12.2", R"({"inheritsFrom":"1.12.2","jar":"1.12.2","libraries":[
            {"name":"net.minecraftforge:forge:1.12.2-14.23.5.2860"},
            {"name":"optifine:OptiFine:1.12.2_HD_U_G5"},
            {"name":"com.example:jei:4.16","type":"mod"},
            {"name":"org.other:jei:4.16","type":"mod"},
            {"name":"com.example:storage:1.0","mod":true},
            {"name":"com.example:shared:2","type":"mod"},
            {"name":"com.example:absent:1","type":"mod"},
            {"name":"..:escape:1","type":"mod"},
            {"name":"com.example:windows:1","type":"mod","rules":[{"os":{"name":"windows"}}]}]})");
        for (const char* f : {"com/example/jei/4.16/jei-4.16.jar", "org/other/jei/4.16/jei-4.16.jar",
                              "com/example/storage/1.0/storage-1.0.jar", "com/example/shared/2/shared-2.jar",
                              "com/example/windows/1/windows-1.jar"})
            write_file(root / "libraries" / f, std::string("library ") + f);
        // This is where "..:escape:1" would lead from the libraries folder. The file exists, so
        // the entry has to be refused for its name and not for a missing jar.
        write_file(root / "escape" / "1" / "escape-1.jar", "outside the libraries");

        // The parent 1.12.2 gives the family "1.12", and "Forge" in the version's id adds the
        // prefix.
        const fs::path family = root / "home" / "Forge-1.12";
        write_file(family / "mods" / "shared-2.jar", "the game folder's copy");
        write_file(family / "mods" / "own.jar", "own");
        write_file(family / "options.txt", "fov:70");
        write_file(family / "saves" / "World" / "level.dat", "level");
        write_file(family / "resourcepacks" / "pack.zip", "pack");

        put_version(root, "Fabric 1.20.1", R"({"inheritsFrom":"1.20.1","libraries":[
            {"name":"net.fabricmc:fabric-loader:0.15.7"},{"name":"com.example:jei:4.16","type":"mod"}]})");
        put_version(root, "1.20.1", R"({"type":"release"})");
        // The file is not named after its folder, so this folder is no version and is left out of
        // the count.
        write_file(root / "versions" / "Named Otherwise" / "other.json", R"({"type":"release"})");
        put_version(root, "Latest", R"({"inheritsFrom":"latest-release"})");
        // No version file exists for 1.8.9, so the game version has to come from the parent id
        // alone.
        put_version(root, "OptiFine 1.8.9", R"({"inheritsFrom":"1.8.9","type":"modified"})");
        put_version(root, "transformers", R"({"inheritsFrom":"1.20.1","family":"T","libraries":[
            {"name":"a:b:1","type":"forge_transformer"}]})");
    }
    fs::path root;
};

TEST_F(LegacyLauncherInstances, ListingReadsEachVersionWithItsFamilyFolderAndLibraryMods) {
    EXPECT_EQ(first_root(LEGACY), root);
    EXPECT_EQ(LEGACY.normalize_root(package()), root);
    // "Latest" names no game version: listed with why, so the count agrees.
    EXPECT_EQ(LEGACY.count(root), 7u);
    // Eight version folders were made and one has a wrongly named file, which leaves seven: six
    // readable ones and "Latest", listed with its reason.
    const auto all = LEGACY.list(root);
    EXPECT_EQ(unreadable_reasons(all),
              (std::map<std::string, std::string>{{"Latest", "import.unreadable.noVersion|Latest.json"}}));
    const auto list = readable(all);
    std::vector<std::string> names;
    for (const auto& i : list) names.push_back(i.name);
    // The versions were written in another order, so this also checks that the list is sorted by
    // name.
    EXPECT_EQ(names, (std::vector<std::string>{"1.12.2", "1.20.1", "Fabric 1.20.1", "Forge 1.12.2", "OptiFine 1.8.9",
                                               "transformers"}));

    const auto* forge = named(list, "Forge 1.12.2");
    ASSERT_NE(forge, nullptr);
    EXPECT_EQ(forge->id, "Forge 1.12.2");
    EXPECT_EQ(forge->minecraft_version, "1.12.2");
    // The library version is "1.12.2-14.23.5.2860"; the leading game version is cut off. The
    // OptiFine note loses its "1.12.2_" in the same way.
    EXPECT_EQ(forge->modloader, (ExternalModloader{"forge", "14.23.5.2860"}));
    EXPECT_EQ(forge->notes, "OptiFine HD_U_G5");
    // own.jar and shared-2.jar in the folder; jei-4.16.jar (twice) and storage-1.0.jar as libraries.
    EXPECT_EQ(forge->mod_count, 4u);
    EXPECT_EQ(forge->resourcepack_count, 1u);
    EXPECT_EQ(forge->world_count, 1u);
    EXPECT_EQ(forge->warning, std::nullopt);

    const auto* fabric = named(list, "Fabric 1.20.1");
    EXPECT_EQ(fabric->modloader, (ExternalModloader{"fabric", "0.15.7"}));
    EXPECT_EQ(fabric->notes, std::nullopt);
    // No family folder was made for this version, so its one mod is the jei library.
    EXPECT_EQ(fabric->mod_count, 1u);
    const auto* optifine = named(list, "OptiFine 1.8.9");
    EXPECT_EQ(optifine->minecraft_version, "1.8.9");
    // There is no OptiFine library to give an edition, so the note is the bare name.
    EXPECT_EQ(optifine->notes, "OptiFine");
    EXPECT_EQ(optifine->modloader, std::nullopt);
    EXPECT_EQ(named(list, "transformers")->warning, "unsupported_transformers");
    // Nothing is kept from one listing to the next.
    put_version(root, "Fabric 1.20.1", R"({"inheritsFrom":"1.19.4"})");
    // The pointer leads into a temporary list that lives until the end of this statement, so it
    // must not be stored.
    EXPECT_EQ(named(LEGACY.list(root), "Fabric 1.20.1")->minecraft_version, "1.19.4");

    const auto parsed = LEGACY.layout().parse(root, root / "versions" / "Forge 1.12.2");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->game_dir, root / "home" / "Forge-1.12");
    // The order is that of the version file. Both jei jars and shared-2.jar are still here,
    // although names clash: the import settles that when it copies.
    EXPECT_EQ(parsed->further_mod_files,
              (std::vector<fs::path>{root / "libraries/com/example/jei/4.16/jei-4.16.jar",
                                     root / "libraries/org/other/jei/4.16/jei-4.16.jar",
                                     root / "libraries/com/example/storage/1.0/storage-1.0.jar",
                                     root / "libraries/com/example/shared/2/shared-2.jar"}));
    EXPECT_FALSE(LEGACY.layout().parse(root, root / "versions" / "Named Otherwise"));
    EXPECT_FALSE(LEGACY.layout().parse(root, root / "versions" / "Latest"));
    // ".." names no version folder, whatever file that would reach.
    write_file(root / "...json", R"({"type":"release"})");
    // For the id ".." the manifest path is versions/../...json, which is the file just written, so
    // refusal must come from the id.
    EXPECT_FALSE(LEGACY.layout().parse(root, root / "versions" / ".."));
}

TEST_F(LegacyLauncherInstances, ImportBringsTheFamilyFolderAndTheLibraryModsAndLeavesTheLauncherAsItWas) {
    // Taken before the import, so that a moved or rewritten file would show in the comparison
    // below.
    const auto before = tree(package());
    const auto before_home = tree(home / ".tlauncher");

    const auto imported = LEGACY.import(root, "Forge 1.12.2");
    const auto& i = imported.installation;
    EXPECT_EQ(i.name, "Forge 1.12.2");
    EXPECT_EQ(i.version, "1.12.2");
    EXPECT_EQ(i.modloader,
              (installation::model::Modloader{installation::model::LoaderType::Forge, "14.23.5.2860"}));
    EXPECT_EQ(i.other_settings.description, "OptiFine HD_U_G5");
    // The second jei-4.16.jar does not arrive.
    EXPECT_EQ(imported.missing, 1u);
    const fs::path dir = i.game_directory_path();
    EXPECT_EQ(read_file(dir / "options.txt"), "fov:70");
    EXPECT_EQ(read_file(dir / "saves" / "World" / "level.dat"), "level");
    EXPECT_EQ(read_file(dir / "mods" / "own.jar"), "own");
    // The game folder's own files win over a library of the same name. Between two libraries the
    // earlier entry wins, so the jei jar below is the one from com/example.
    EXPECT_EQ(read_file(dir / "mods" / "shared-2.jar"), "the game folder's copy");
    EXPECT_EQ(read_file(dir / "mods" / "jei-4.16.jar"), "library com/example/jei/4.16/jei-4.16.jar");
    EXPECT_EQ(read_file(dir / "mods" / "storage-1.0.jar"), "library com/example/storage/1.0/storage-1.0.jar");
    EXPECT_FALSE(fs::exists(dir / "mods" / "escape-1.jar"));
    EXPECT_FALSE(fs::exists(dir / "mods" / "windows-1.jar"));
    EXPECT_FALSE(fs::exists(dir / "versions"));
    EXPECT_FALSE(fs::exists(dir / "libraries"));

    EXPECT_EQ(tree(package()), before);
    EXPECT_EQ(tree(home / ".tlauncher"), before_home);
    EXPECT_EQ(registry_copy().installations.size(), 1u);

    // ADD_FAILURE is reached if nothing is thrown. The count after the block shows that the failed
    // import left no entry in the registry.
    try {
        LEGACY.import(root, "Latest");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.what(), "Failed to parse instance: " + (root / "versions" / "Latest").string());
    }
    EXPECT_EQ(registry_copy().installations.size(), 1u);
}

}  // namespace
}  // namespace wrenfold::testing
