// MultiMC-family instances: "instance.cfg" and "mmc-pack.json" read into a
// listing, the icon search, the installation with its components, and the
// component metadata written from the instance's patches.

#include <gtest/gtest.h>

#include "config/origins.hpp"
#include "import_fixture.hpp"
#include "installation/import/commands.hpp"
#include "installation/import/mmc.hpp"
#include "installation/import/registry.hpp"
#include "platform/base64/base64.hpp"
#include "platform/error.hpp"
#include "support/log_capture.hpp"

namespace wrenfold::testing {
namespace {

namespace imp = installation::import;
using imp::common::ExternalModloader;
using imp::mmc::MmcLayout;

// Used directly by tests that read one instance folder; the source below wraps the same layout for
// listing, counting and importing.
const MmcLayout LAYOUT{"PrismLauncher"};
const imp::source::DirectorySource<MmcLayout> PRISM_SOURCE{MmcLayout{"PrismLauncher"}};

// The least a pack needs to be listed: the game component with a cached version. Tests that are
// about instance.cfg use it so that a failure cannot come from the pack.
const std::string kVanillaPack = R"({"components":[{"uid":"net.minecraft","cachedVersion":"1.20.1"}]})";

// Lays out an instance root with an "instances" folder inside the fixture's temporary folder.
// Tests write instances with instance(), then read one with parsed() or LAYOUT, or all of them
// through PRISM_SOURCE.
class MmcInstances : public ImportTest {
  protected:
    void SetUp() override {
        ImportTest::SetUp();
        root = tmp / "prism";
        fs::create_directories(root / "instances");
    }
    void TearDown() override {
        // Address replacements outlive the fixture object, so one made in a test has to be undone
        // here or later tests would see it.
        config::origins::reset();
        ImportTest::TearDown();
    }
    // Writes both files that make a folder an instance and returns the folder. Calling it again
    // with the same name overwrites the two files and leaves other content in place, which the
    // table tests use to run each row in one folder.
    fs::path instance(const std::string& folder, const std::string& cfg, const std::string& pack = kVanillaPack) {
        const fs::path dir = root / "instances" / folder;
        write_file(dir / "instance.cfg", cfg);
        write_file(dir / "mmc-pack.json", pack);
        return dir;
    }
    // Keeps just the instance part of the parse result; no value means the folder could not be
    // read. The game folder is dropped, so tests that need it call LAYOUT.parse themselves.
    std::optional<imp::common::ExternalInstance> parsed(const fs::path& dir) const {
        auto p = LAYOUT.parse(root, dir);
        if (!p) return std::nullopt;
        return p->instance;
    }
    fs::path root;
};

TEST_F(MmcInstances, SettingsComeFromGeneralOrTheEntriesBeforeAnySection) {
    // The defaults are what an absent or rejected setting gives: no value for the optional fields
    // and 0 for the two times. A row therefore lists values up to its last interesting one.
    struct Case {
        std::string cfg;
        std::string name;
        std::optional<std::string> java_path, java_args;
        std::optional<std::int32_t> memory;
        std::uint64_t played = 0, last = 0;
        std::optional<std::string> notes;
    };
    // Without a name entry the folder's name is used, but an empty one stays empty. An override
    // counts only when written exactly true, so True, TRUE and 1 leave Java and memory unset.
    // Numbers must be whole: 4096x and "1 2" are dropped, while +4096 is read as 4096. 2147483648
    // is one above the signed 32-bit maximum and gives no memory value, whereas -512 is passed on
    // as it is. Played time is unsigned, so -5 becomes 0, and its largest value
    // 18446744073709551615 is still kept.
    const Case cases[] = {
        {"name=Pre\nnotes=N\ntotalTimePlayed=7\n", "Pre", {}, {}, {}, 7, 0, "N"},
        {"name=Pre\n[General]\nname=Gen\n", "Gen"},
        {"[Other]\nname=X\nOverrideMemory=true\nMaxMemAlloc=100\ntotalTimePlayed=5\nnotes=n\n", "folder"},
        {"\xEF\xBB\xBF[General]\n  name =  \"  Spaced \\\"q\\\" \"  \n", "  Spaced \"q\" "},
        {"[General]\nname=\n", ""},
        {"[General]\nOverrideMemory=True\nMaxMemAlloc=4096\n", "folder"},
        {"[General]\nOverrideMemory=true\nMaxMemAlloc=4096x\n", "folder"},
        {"[General]\nOverrideMemory=true\nMaxMemAlloc=+4096\n", "folder", {}, {}, 4096},
        {"[General]\nOverrideMemory=true\nMaxMemAlloc=-512\n", "folder", {}, {}, -512},
        {"[General]\nOverrideMemory=true\nMaxMemAlloc=2147483648\n", "folder"},
        {"[General]\nMaxMemAlloc=4096\n", "folder"},
        {"[General]\ntotalTimePlayed=-5\nlastLaunchTime=+1700000000000\n", "folder", {}, {}, {}, 0, 1700000000000},
        {"[General]\ntotalTimePlayed=+120\n", "folder", {}, {}, {}, 120},
        {"[General]\ntotalTimePlayed=123456789012345678901\nlastLaunchTime=1 2\n", "folder"},
        {"[General]\ntotalTimePlayed=18446744073709551615\n", "folder", {}, {}, {}, 18446744073709551615ull},
        {"[General]\nOverrideJavaLocation=true\nJavaPath=/opt/java/bin/java\nOverrideJavaArgs=true\n"
         "JvmArgs=\"-Xss1M -Dfoo=bar\"\n",
         "folder", "/opt/java/bin/java", "-Xss1M -Dfoo=bar"},
        {"[General]\nOverrideJavaLocation=1\nJavaPath=/j\nOverrideJavaArgs=TRUE\nJvmArgs=-X\n", "folder"},
    };
    for (const auto& c : cases) {
        const auto got = parsed(instance("folder", c.cfg));
        ASSERT_TRUE(got) << c.cfg;
        EXPECT_EQ(got->id, "folder");
        EXPECT_EQ(got->name, c.name) << c.cfg;
        EXPECT_EQ(got->java_path, c.java_path) << c.cfg;
        EXPECT_EQ(got->java_args, c.java_args) << c.cfg;
        EXPECT_EQ(got->max_memory, c.memory) << c.cfg;
        EXPECT_EQ(got->total_played_time, c.played) << c.cfg;
        EXPECT_EQ(got->last_launch_time, c.last) << c.cfg;
        EXPECT_EQ(got->notes, c.notes) << c.cfg;
        EXPECT_EQ(got->minecraft_version, "1.20.1");
    }
    // A line that is neither a section nor an assignment fails the whole file instead of being
    // skipped.
    EXPECT_FALSE(parsed(instance("bad", "no equals sign here\n")));
    fs::remove(root / "instances" / "bad" / "instance.cfg");
    // A folder under the file's name exists but cannot be read as text; the pack beside it is
    // still good, so the failure comes from instance.cfg.
    fs::create_directories(root / "instances" / "bad" / "instance.cfg");
    EXPECT_FALSE(parsed(root / "instances" / "bad"));
}

TEST_F(MmcInstances, ThePackGivesVersionLoaderAndAdditionalComponents) {
    struct Case {
        std::string pack;
        bool listed;
        std::optional<ExternalModloader> loader;
        std::vector<ExternalModloader> extras;
    };
    // A pack is refused as a whole for a component without uid, a repeated key, text after the
    // JSON or no versioned game component. The first loader wins: Fabric comes without a cached
    // version and gives {"fabric", ""}, and the Forge and Quilt entries after it do not become
    // extras. The Java components are left out too. Uids that are empty, ".." or contain a slash
    // or backslash are skipped, yet the rest of that pack is read.
    const Case cases[] = {
        {R"({"components":[{"uid":"net.minecraft"}]})", false},
        {R"({"components":[{"uid":"net.minecraft","cachedVersion":null}]})", false},
        {R"({"components":[{"uid":"net.fabricmc.fabric-loader","cachedVersion":"0.15"}]})", false},
        {R"({"components":[{"uid":"net.minecraft","cachedVersion":"1.20.1"},{"cachedVersion":"1"}]})", false},
        {R"({"components":[{"uid":"net.minecraft","cachedVersion":"1.20.1","uid":"x"}]})", false},
        {R"({"components":[],"components":[]})", false},
        {R"({"formatVersion":1})", false},
        {R"({"components":[{"uid":"net.minecraft","cachedVersion":"1.20.1"}]} trailing)", false},
        {R"({"formatVersion":1,"components":[{"uid":"org.lwjgl3","cachedVersion":"3.3.1","important":true},
             {"uid":"net.fabricmc.fabric-loader"},{"uid":"net.minecraftforge","cachedVersion":"47.1"},
             {"uid":"net.minecraft","cachedVersion":"1.20.1"},{"uid":"net.fabricmc.intermediary","cachedVersion":""},
             {"uid":"com.azul.java","cachedVersion":"17"},{"uid":"net.java.openjdk"},{"uid":"org.quiltmc.quilt-loader"}]})",
         true, ExternalModloader{"fabric", ""},
         {{"org.lwjgl3", "3.3.1"}, {"net.fabricmc.intermediary", ""}}},
        {R"({"components":[{"uid":"net.minecraft","cachedVersion":"1.7.10"},{"uid":"net.minecraftforge","cachedVersion":"10.13.4.1614"},
             {"uid":"com.gtnewhorizons.retrofuturabootstrap","cachedVersion":"1.0"},{"uid":"../../x"},{"uid":"a/b"},
             {"uid":".."},{"uid":""},{"uid":"a\\b"},{"uid":"me.eigenraven.lwjgl3ify.forgepatches","cachedVersion":"2"}]})",
         true, ExternalModloader{"forge", "10.13.4.1614"},
         {{"com.gtnewhorizons.retrofuturabootstrap", "1.0"}, {"me.eigenraven.lwjgl3ify.forgepatches", "2"}}},
    };
    LogCapture log;
    for (const auto& c : cases) {
        const auto got = parsed(instance("p", "[General]\n", c.pack));
        ASSERT_EQ(got.has_value(), c.listed) << c.pack;
        if (!got) continue;
        EXPECT_EQ(got->modloader, c.loader) << c.pack;
        EXPECT_EQ(got->extra_components, c.extras) << c.pack;
    }
    // Exactly the five unusable uids of the last row; the dropped loaders and Java components are
    // left out without this message.
    EXPECT_EQ(log.matching("Skipping component").size(), 5u);
}

TEST_F(MmcInstances, TheInstallationCarriesComponentsWithTheirMetadataAddress) {
    imp::common::ExternalInstance listed;
    listed.name = "GT";
    listed.minecraft_version = "1.7.10";
    listed.total_played_time = 18446744073709551615ull;
    listed.extra_components = {{"com.gtnewhorizons.gtnhlib", "0.2"},
                               {"com.gtnewhorizons", "1"},
                               {"me.eigenraven.lwjgl3ify.forgepatches", ""},
                               {"com.github.GTNewHorizons.x", "3"},
                               {"com.github.gtnewhorizons.y", "4"},
                               {"org.lwjgl3", "3.3.1"}};
    const imp::source::ParsedInstance parsed{listed, {}, std::nullopt};
    // Flattens a component to "uid version address", with "-" for a missing value. An empty
    // version in the listing turns into no version, so the forgepatches entry reads "- -".
    const auto urls = [](const installation::model::Installation& i) {
        std::vector<std::string> out;
        for (const auto& c : i.components)
            out.push_back(c.uid + " " + c.version.value_or("-") + " " + c.meta_url.value_or("-"));
        return out;
    };
    // Without a configured service address the default service serves them all.
    const auto unset = LAYOUT.build_installation(parsed);
    EXPECT_EQ(urls(unset), (std::vector<std::string>{"com.gtnewhorizons.gtnhlib 0.2 -", "com.gtnewhorizons 1 -",
                                                     "me.eigenraven.lwjgl3ify.forgepatches - -",
                                                     "com.github.GTNewHorizons.x 3 -", "com.github.gtnewhorizons.y 4 -",
                                                     "org.lwjgl3 3.3.1 -"}));
    // The value times 1000 no longer fits 64 bits, so the cast has to come before the
    // multiplication; the other way round the expected value itself would wrap.
    EXPECT_TRUE(unset.played_time == static_cast<installation::model::u128>(18446744073709551615ull) * 1000);
    config::origins::replace(std::string(imp::mmc::GTNH_META_URL), "http://127.0.0.1:9");
    // The prefix match includes its final dot and is case-sensitive: com.gtnewhorizons.gtnhlib
    // gets the address, bare com.gtnewhorizons and com.github.gtnewhorizons.y do not.
    EXPECT_EQ(urls(LAYOUT.build_installation(parsed)),
              (std::vector<std::string>{"com.gtnewhorizons.gtnhlib 0.2 http://127.0.0.1:9", "com.gtnewhorizons 1 -",
                                        "me.eigenraven.lwjgl3ify.forgepatches - http://127.0.0.1:9",
                                        "com.github.GTNewHorizons.x 3 http://127.0.0.1:9",
                                        "com.github.gtnewhorizons.y 4 -", "org.lwjgl3 3.3.1 -"}));
}

TEST_F(MmcInstances, TheIconIsSearchedByKeyThenInTheGameFolderThenInTheInstance) {
    // Icons are returned as data URLs, so each file below holds different bytes and the result
    // shows which one was chosen.
    const auto url = [](std::string_view type, std::string_view bytes) {
        return fmt::format("data:{};base64,{}", type, base64::encode(bytes));
    };
    write_file(root / "icons" / "K.png", "png");
    write_file(root / "icons" / "K.jpg", "jpg");
    write_file(root / "icons" / "J.svg", "svg");
    fs::create_directories(root / "icons" / "U.png");  // there, but no image to read
    write_file(root / "icons" / "U.jpg", "u-jpg");
    fs::create_directories(root / "icons" / "N.png");
    // Where the key ../../x would lead from the icons folder: up past icons and prism into the
    // temporary folder.
    write_file(tmp / "x.png", "outside");

    const fs::path keyed = instance("keyed", "[General]\niconKey=K\n");
    EXPECT_EQ(parsed(keyed)->icon_path, url("image/png", "png"));
    EXPECT_EQ(parsed(instance("svg", "[General]\niconKey=J\n"))->icon_path, url("image/svg+xml", "svg"));
    // An unreadable candidate moves on to the next extension instead of ending the search.
    EXPECT_EQ(parsed(instance("unreadable", "[General]\niconKey=U\n"))->icon_path, url("image/jpeg", "u-jpg"));

    // A key that finds nothing, or that is a path, falls back to the game folder.
    const fs::path game_icon = instance("game", "[General]\niconKey=N\n");
    write_file(game_icon / "minecraft" / "icon.png", "game");
    write_file(game_icon / "a.png", "instance");
    EXPECT_EQ(parsed(game_icon)->icon_path, url("image/png", "game"));
    const fs::path escaping = instance("escaping", "[General]\niconKey=../../x\n");
    write_file(escaping / "b.webp", "b");
    // The instance's own folder may supply an image with a name other than icon, here b.webp.
    EXPECT_EQ(parsed(escaping)->icon_path, url("image/webp", "b"));

    // An "icon.png" in the game folder that cannot be read ends the search.
    const fs::path broken = instance("broken", "[General]\n");
    fs::create_directories(broken / ".minecraft" / "icon.png");
    // A readable image in the instance folder, which must still not be used.
    write_file(broken / "c.png", "c");
    EXPECT_EQ(parsed(broken)->icon_path, std::nullopt);
    EXPECT_EQ(parsed(instance("none", "[General]\n"))->icon_path, std::nullopt);
}

TEST_F(MmcInstances, DotMinecraftIsTheGameFolderBeforeMinecraft) {
    const fs::path both = instance("both", "[General]\n");
    write_file(both / ".minecraft" / "mods" / "a.jar", "a");
    write_file(both / ".minecraft" / "mods" / "b.jar", "b");
    write_file(both / "minecraft" / "mods" / "c.jar", "c");
    // A world in the folder that loses, so that mixing the two would give a world count of 1.
    write_file(both / "minecraft" / "saves" / "w" / "level.dat", "w");
    const auto p = LAYOUT.parse(root, both);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->game_dir, both / ".minecraft");
    EXPECT_EQ(p->instance.mod_count, 2u);
    EXPECT_EQ(p->instance.world_count, 0u);
    EXPECT_EQ(LAYOUT.parse(root, instance("bare", "[General]\n"))->game_dir, std::nullopt);
}

TEST_F(MmcInstances, ListingLeavesOutFoldersThatAreNotInstancesAndNamesTheUnreadable) {
    instance("Alpha", "[General]\nname=Zed\n");
    instance("Beta", "[General]\nname=Ann\n");
    // The byte 0xFF occurs nowhere in UTF-8, so this folder's name cannot be turned into text
    // unchanged.
    instance("bad\xff", "[General]\nname=Odd\n");
    // Lacks mmc-pack.json and so is no instance at all: it is neither counted nor listed as
    // unreadable.
    write_file(root / "instances" / "cfg-only" / "instance.cfg", "[General]\n");
    instance("no-version", "[General]\n", R"({"components":[]})");
    LogCapture log;
    const auto listed = PRISM_SOURCE.list(root);
    std::vector<std::string> names;
    for (const auto& i : readable(listed)) names.push_back(i.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Zed"}));
    EXPECT_EQ(log.matching("its name is not valid UTF-8").size(), 1u);
    // Alpha, Beta, the badly named one and no-version. The count includes unreadable folders, so
    // it agrees with the listing's size.
    EXPECT_EQ(PRISM_SOURCE.count(root), 4u);
    EXPECT_EQ(listed.size(), 4u);
    // The part after "|" is the name of the file at fault. The invalid byte appears as U+FFFD, the
    // three bytes ef bf bd.
    EXPECT_EQ(unreadable_reasons(listed), (std::map<std::string, std::string>{
                                              {"bad\xef\xbf\xbd", "import.unreadable.folderName"},
                                              {"no-version", "import.unreadable.noVersion|mmc-pack.json"},
                                          }));
    // Parsed on its own, the folder is read with the bytes replaced.
    EXPECT_EQ(parsed(root / "instances" / "bad\xff")->id, "bad\xef\xbf\xbd");
}

// Every way a Prism instance can be unreadable, beside one good instance: the
// count and the listing agree, each broken one is listed by its folder's
// name with why, and it cannot be imported.
TEST_F(MmcInstances, EachBrokenInstanceIsListedWithWhyAndTheCountAgrees) {
    instance("Good", "[General]\nname=Good\n");
    struct Case {
        std::string folder;
        std::optional<std::string> cfg, pack;  // none: a folder of that name instead
        std::string why;
    };
    const std::string game = R"({"uid":"net.minecraft","cachedVersion":"1.20.1"})";
    // Three reasons are told apart. "file" means the entry exists but cannot be read, "damaged"
    // that its content is not valid or has no components list, and "noVersion" that the pack is
    // well formed but lacks a game component with a version. The raw Latin-1 byte e9 counts as
    // damage in either file.
    const Case cases[] = {
        {"cfg-folder", std::nullopt, kVanillaPack, "import.unreadable.file|instance.cfg"},
        {"cfg-open-quote", "[General]\nname=\"open\n", kVanillaPack,
         "import.unreadable.damaged|instance.cfg"},
        {"cfg-latin1", "[General]\nname=Caf\xe9\n", kVanillaPack, "import.unreadable.damaged|instance.cfg"},
        {"pack-folder", "[General]\n", std::nullopt, "import.unreadable.file|mmc-pack.json"},
        {"pack-cut", "[General]\n", R"({"components":[)", "import.unreadable.damaged|mmc-pack.json"},
        {"pack-latin1", "[General]\n", "{\"components\":[{\"uid\":\"caf\xe9\"}]}",
         "import.unreadable.damaged|mmc-pack.json"},
        {"pack-empty", "[General]\n", "", "import.unreadable.damaged|mmc-pack.json"},
        {"pack-no-components", "[General]\n", "{}", "import.unreadable.damaged|mmc-pack.json"},
        {"pack-no-game", "[General]\n",
         R"({"components":[{"uid":"net.fabricmc.fabric-loader","cachedVersion":"0.15.7"}]})",
         "import.unreadable.noVersion|mmc-pack.json"},
        {"pack-game-unversioned", "[General]\n", R"({"components":[{"uid":"net.minecraft"}]})",
         "import.unreadable.noVersion|mmc-pack.json"},
        {"pack-array", "[General]\n", "[]", "import.unreadable.damaged|mmc-pack.json"},
    };
    std::map<std::string, std::string> want;
    for (const auto& c : cases) {
        const fs::path dir = root / "instances" / c.folder;
        if (c.cfg)
            write_file(dir / "instance.cfg", *c.cfg);
        else
            fs::create_directories(dir / "instance.cfg");
        if (c.pack)
            write_file(dir / "mmc-pack.json", *c.pack);
        else
            fs::create_directories(dir / "mmc-pack.json");
        want[c.folder] = c.why;
    }
    // A link to a pack file that is gone.
    write_file(root / "instances" / "pack-gone" / "instance.cfg", "[General]\n");
    // The link itself exists, which makes the folder count as an instance, but opening it fails.
    // Were the entry missing altogether, the folder would be no instance and not appear.
    fs::create_symlink(tmp / "nowhere.json", root / "instances" / "pack-gone" / "mmc-pack.json");
    want["pack-gone"] = "import.unreadable.file|mmc-pack.json";

    LogCapture log;
    const auto listed = PRISM_SOURCE.list(root);
    EXPECT_EQ(PRISM_SOURCE.count(root), listed.size());
    EXPECT_EQ(unreadable_reasons(listed), want);
    ASSERT_EQ(readable(listed).size(), 1u);
    EXPECT_EQ(readable(listed)[0].name, "Good");
    for (const auto& i : listed) {
        if (!i.unreadable) continue;
        EXPECT_EQ(i.name, i.id);
        EXPECT_EQ(i.minecraft_version, "");
        // list() and count() ran under the same capture and together log each folder once. The
        // search is for part of a message, so a new row whose folder name begins with another
        // row's name would raise that row's count to 2.
        EXPECT_EQ(log.matching("Failed to parse instance: " + (root / "instances" / i.id).string()).size(),
                  1u)
            << i.id;
    }
    // A file name never splits the page's argument.
    EXPECT_EQ(imp::common::unreadable::reason("import.unreadable.file", "a|b.json"),
              "import.unreadable.file|a\xC2\xA6" "b.json");
    // The page reads the reason from the listing's own key.
    EXPECT_NE(json::to_text(listed).find(R"("unreadable":"import.unreadable.noVersion|mmc-pack.json")"),
              std::string::npos);
    EXPECT_NE(json::to_text(listed).find(R"("unreadable":null)"), std::string::npos);

    // A broken one fails to import and takes nothing with it; the good one imports.
    EXPECT_THROW((void)imp::import_each(PRISM_SOURCE, root, {"pack-cut"}, "import:prism", {}), Error);
    // With at least one success the failing id is passed over; the call above threw because
    // nothing could be imported.
    const auto outcome = imp::import_each(PRISM_SOURCE, root, {"pack-cut", "Good"}, "import:prism", {});
    ASSERT_EQ(outcome.installations.size(), 1u);
    EXPECT_EQ(outcome.installations[0].name, "Good");
    EXPECT_EQ(registry_copy().installations.size(), 1u);
}

// The instance file of another launcher with escaped bytes that are no text.
const std::string kOddInstanceCfg = "[General]\nname=Caf\\xe9\nnotes=caf\\xe9 \\xc3\\xa9\nJvmArgs=-D\\xff\n";

TEST_F(MmcInstances, AnOddByteInOneInstanceFileHidesNoOtherInstance) {
    instance("Good", "[General]\nname=Good\n");
    // The file holds the escape as text, a backslash, x and two digits, so it gets past the point
    // where a raw byte counts as damage, and the odd byte arises on decoding. The override line is
    // added because JvmArgs is ignored without it.
    instance("Odd", kOddInstanceCfg + "OverrideJavaArgs=true\n");
    const auto listed = PRISM_SOURCE.list(root);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "Caf\xEF\xBF\xBD");
    // Just the lone byte is replaced; the escaped pair c3 a9 is valid UTF-8 and stays.
    EXPECT_EQ(listed[0].notes, "caf\xEF\xBF\xBD \xC3\xA9");
    EXPECT_EQ(listed[0].java_args, "-D\xEF\xBF\xBD");
    EXPECT_EQ(listed[1].name, "Good");
    // The listing is answered as one document.
    EXPECT_NO_THROW((void)json::to_text(listed));

    const auto outcome = imp::import_each(PRISM_SOURCE, root, {"Odd", "Good"}, "import:prism", {});
    ASSERT_EQ(outcome.installations.size(), 2u);
    EXPECT_EQ(outcome.installations[0].name, "Caf\xEF\xBF\xBD");
    EXPECT_NO_THROW((void)json::to_text(registry_copy()));
}

TEST_F(MmcInstances, ImportWritesComponentMetadataFromThePatches) {
    // Four components besides the game, one for each outcome: a full patch, one with hardly any
    // fields, none at all and one that is cut off.
    const fs::path dir = instance("Pack",
                                  "[General]\nname=Pack\n",
                                  R"({"components":[{"uid":"net.minecraft","cachedVersion":"1.20.1"},
                                      {"uid":"org.example.patched","cachedVersion":"2.0"},{"uid":"org.example.bare"},
                                      {"uid":"org.example.missing","cachedVersion":"1"},{"uid":"org.example.broken"}]})");
    // The patch contains parts that must not reach the result: the key name, the non-string
    // arguments 5 and null, and the extra key of the local library.
    write_file(dir / "patches" / "org.example.patched.json", R"({
        "uid":"org.example.patched","mainClass":"org.example.Main","name":"dropped","+jvmArgs":["-Da",5,"-Db",null],
        "libraries":[{"name":"org.example:local:1.0","MMC-hint":"local","extra":1},
                     {"name":"org.example:remote:2.0","downloads":{"artifact":{"url":"https://repo.example/org/example/remote/2.0/remote-2.0.jar"}}}]})");
    write_file(dir / "libraries" / "local-1.0.jar", "local jar");
    write_file(dir / "patches" / "org.example.bare.json", R"({"formatVersion":1})");
    write_file(dir / "patches" / "org.example.broken.json", "{");
    LogCapture log;
    const auto imported = PRISM_SOURCE.import(root, "Pack");
    const auto& inst = imported.installation;
    // A missing or broken patch costs the metadata file, not the component's entry in the
    // installation.
    ASSERT_EQ(inst.components.size(), 4u);
    const fs::path components = inst.launch_directory_path() / "components";
    // The text is compared exactly, so key order and indentation count. The id comes from the
    // patch's uid, the version from cachedVersion 2.0 in the pack, and +jvmArgs becomes
    // arguments.jvm. Both times are the fixed Unix epoch, so the output does not depend on when
    // the import runs.
    EXPECT_EQ(read_file(components / "org.example.patched" / "component.json"), R"({
  "arguments": {
    "game": [],
    "jvm": [
      "-Da",
      "-Db"
    ]
  },
  "id": "org.example.patched",
  "libraries": [
    {
      "downloads": {
        "artifact": {
          "path": "org/example/local/1.0/local-1.0.jar",
          "sha1": "",
          "size": 0,
          "url": ""
        }
      },
      "name": "org.example:local:1.0"
    },
    {
      "downloads": {
        "artifact": {
          "path": "org/example/remote/2.0/remote-2.0.jar",
          "url": "https://repo.example/org/example/remote/2.0/remote-2.0.jar"
        }
      },
      "name": "org.example:remote:2.0"
    }
  ],
  "mainClass": "org.example.Main",
  "releaseTime": "1970-01-01T00:00:00+00:00",
  "time": "1970-01-01T00:00:00+00:00",
  "type": "release",
  "version": "2.0"
})");
    EXPECT_EQ(read_file(inst.launch_directory_path() / "libraries/org/example/local/1.0/local-1.0.jar"), "local jar");
    // Defaults for a patch without these fields: id stays empty, not filled from the component's
    // uid, and version is left out because the pack gives none.
    EXPECT_EQ(read_file(components / "org.example.bare" / "component.json"), R"({
  "arguments": {
    "game": [],
    "jvm": []
  },
  "id": "",
  "libraries": [],
  "mainClass": "",
  "releaseTime": "1970-01-01T00:00:00+00:00",
  "time": "1970-01-01T00:00:00+00:00",
  "type": "release"
})");
    EXPECT_FALSE(fs::exists(components / "org.example.missing"));
    EXPECT_FALSE(fs::exists(components / "org.example.broken"));
    EXPECT_EQ(log.matching("Patch not found for component org.example.missing").size(), 1u);
    EXPECT_EQ(log.matching("Failed to read patch for org.example.broken").size(), 1u);

    // A folder where the components folder should be: logged, the import stands.
    instance("Blocked", "[General]\n", R"({"components":[{"uid":"net.minecraft","cachedVersion":"1.20.1"},{"uid":"org.x"}]})");
    write_file(root / "instances" / "Blocked" / "patches" / "org.x.json", "{}");
    // Both imports use the same launch directory, so the folder from the first one has to go
    // before a plain file can take its path.
    fs::remove_all(components);
    write_file(components, "a file");
    // The metadata could not be written, yet the import returns with its component.
    EXPECT_EQ(PRISM_SOURCE.import(root, "Blocked").installation.components.size(), 1u);
    EXPECT_EQ(log.matching("Failed to create component dir for org.x").size(), 1u);

    // Without components nothing is written and nothing logged.
    fs::remove(components);
    // A fresh capture, so that the messages expected above do not count here.
    LogCapture quiet;
    instance("Plain", "[General]\n");
    PRISM_SOURCE.import(root, "Plain");
    EXPECT_FALSE(fs::exists(components));
    for (const auto& r : quiet.records()) EXPECT_NE(r.target, "installation::import::mmc") << r.message;
}

TEST_F(MmcInstances, TheThreeLaunchersAreFoundUnderTheirOwnFolderNames) {
    // Three different places: Prism in its Flatpak data folder, MultiMC in lower case in the data
    // folder, PolyMC directly in the home folder.
    const std::pair<const imp::source::InstanceSource*, fs::path> cases[] = {
        {&imp::registry::PRISM, home / ".var" / "app" / "org.prismlauncher.PrismLauncher/data/PrismLauncher"},
        {&imp::registry::MULTIMC, data / "multimc"},
        {&imp::registry::POLYMC, home / "PolyMC"},
    };
    for (const auto& [source, dir] : cases) {
        write_file(dir / "instances" / "i" / "instance.cfg", "[General]\n");
        write_file(dir / "instances" / "i" / "mmc-pack.json", kVanillaPack);
        EXPECT_EQ(first_root(*source), dir);
        EXPECT_EQ(source->count(dir), 1u);
    }
    // Any kind of entry counts for the two files.
    fs::create_directories(data / "multimc" / "instances" / "j" / "instance.cfg");
    fs::create_directories(data / "multimc" / "instances" / "j" / "mmc-pack.json");
    // Folder i from the loop and j. Counting checks that both names exist without reading them; a
    // listing would show j as unreadable.
    EXPECT_EQ(imp::registry::MULTIMC.count(data / "multimc"), 2u);
}

}  // namespace
}  // namespace wrenfold::testing
