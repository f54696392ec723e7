// Legacy Launcher version files: inheritance chains, library rules and
// coordinates, and what the launcher's own keys say about a version.

#include <gtest/gtest.h>

#include "installation/import/legacy_launcher_version.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::testing {
namespace {

namespace ll = installation::import::legacy_launcher;
namespace fs = std::filesystem;
using ll::Coordinate;
using ll::Library;
using ll::LibraryLoader;
using ll::SemVer;
using ll::VersionChain;
using ll::VersionFile;
using installation::model::LoaderType;

// Feeds hand-written version JSON and version folders on disk to the Legacy Launcher's version
// helpers and compares what they return. Small builders turn JSON into version files, libraries
// and chains, so the tests for rules, coordinates, loaders and families need no disk. The
// LegacyVersions fixture writes real files for the tests of chain loading, the cache and the
// library mod files. In a chain the version itself comes first and its ancestors follow, and
// several helpers depend on that order. Library results are pointers into their owner, which must
// stay alive and unchanged while they are used.
VersionFile version(const std::string& json) {
    return json::from_text<VersionFile>(json);
}

Library library(const std::string& json) {
    return json::from_text<Library>(json);
}

// Sets the name alone. Rules stay absent, which means the library applies; an empty rule list
// would mean that it does not.
Library named(const std::string& name) {
    Library l;
    l.name = name;
    return l;
}

// A chain of versions given as (id, JSON) pairs, the version itself first.
VersionChain chain_of(std::initializer_list<std::pair<std::string, std::string>> versions) {
    // The order given is kept, and `missing_parent` stays at its default, as nothing is looked up
    // on disk.
    VersionChain c;
    for (const auto& [id, json] : versions) c.versions.emplace_back(id, version(json));
    return c;
}

std::vector<std::string> ids(const VersionChain& c) {
    std::vector<std::string> out;
    for (const auto& v : c.versions) out.push_back(v.first);
    return out;
}

std::vector<std::string> names(const std::vector<const Library*>& libs) {
    std::vector<std::string> out;
    for (const auto* l : libs) out.push_back(l->name);
    return out;
}

class LegacyVersions : public ::testing::Test {
  protected:
    void put(const std::string& id, const std::string& json) { write_file(ll::manifest_path(versions, id), json); }

    // Has to be declared before `versions`: members are initialized in declaration order, and the
    // path below is built from this one.
    TempDir tmp{"legacy-versions"};
    fs::path versions = tmp / "versions";
};

TEST_F(LegacyVersions, ChainsFollowInheritanceUntilBlankMissingRepeatedOrSixteen) {
    EXPECT_EQ(ll::manifest_path(versions, "1.20.1"), versions / "1.20.1" / "1.20.1.json");
    put("1.20.1", R"({"type":"release"})");
    put("blank", R"({"inheritsFrom":"  "})");
    put("leading", R"({"inheritsFrom":" 1.20.1"})");
    put("A", R"({"inheritsFrom":"B"})");
    put("B", R"({"inheritsFrom":"A"})");
    put("self", R"({"inheritsFrom":"self"})");
    put("forge", R"({"inheritsFrom":"1.20.1","libraries":[]})");
    put("null", R"({"inheritsFrom":null,"family":null})");
    // Twenty versions, v0 to v19, each naming the next as its parent, with v19 ending the line.
    // That is longer than the limit of sixteen.
    for (int i = 0; i < 20; ++i)
        put("v" + std::to_string(i), i < 19 ? R"({"inheritsFrom":"v)" + std::to_string(i + 1) + "\"}" : "{}");

    struct Case {
        std::string id;
        std::vector<std::string> chain;
        std::optional<std::string> missing;
    };
    std::vector<std::string> sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back("v" + std::to_string(i));
    // A blank parent is no parent, but a leading space is not trimmed, so " 1.20.1" is looked up
    // as it stands and reported missing. A loop ends at the first repeated id: A, B. From v0 the
    // chain stops at v15, the sixteenth, and from v10 it reaches v19 in ten steps. Neither the
    // loop nor the limit sets a missing parent.
    const Case cases[] = {
        {"blank", {"blank"}, std::nullopt},
        {"leading", {"leading"}, " 1.20.1"},
        {"A", {"A", "B"}, std::nullopt},
        {"self", {"self"}, std::nullopt},
        {"forge", {"forge", "1.20.1"}, std::nullopt},
        {"null", {"null"}, std::nullopt},
        {"v0", sixteen, std::nullopt},
        {"v10", {"v10", "v11", "v12", "v13", "v14", "v15", "v16", "v17", "v18", "v19"}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto chain = ll::load_version_chain(versions, c.id);
        ASSERT_TRUE(chain) << c.id;
        EXPECT_EQ(ids(*chain), c.chain) << c.id;
        EXPECT_EQ(chain->missing_parent, c.missing) << c.id;
    }
    // With a missing parent, the base id is that parent's id, spaces included; otherwise it is the
    // id of the last version in the chain.
    EXPECT_EQ(ll::load_version_chain(versions, "leading")->base_id(), " 1.20.1");
    EXPECT_EQ(ll::load_version_chain(versions, "forge")->base_id(), "1.20.1");
}

TEST_F(LegacyVersions, AListingsCacheReadsEachVersionFileOnce) {
    put("base", R"({"type":"release"})");
    put("a", R"({"inheritsFrom":"base"})");
    put("b", R"({"inheritsFrom":"gone"})");
    ll::VersionFileCache cache;
    ASSERT_TRUE(ll::load_version_chain(versions, "a", &cache));
    ASSERT_TRUE(ll::load_version_chain(versions, "b", &cache));
    // The disk is changed after both chains were loaded: one file rewritten, one added and one
    // removed. Through the cache the old answers must hold, including the one that "gone" does not
    // exist.
    put("base", R"({"type":"snapshot"})");
    put("gone", "{}");
    fs::remove(ll::manifest_path(versions, "a"));
    const auto again = ll::load_version_chain(versions, "a", &cache);
    ASSERT_TRUE(again);
    // Index 1 is the parent, "base". The file says "snapshot" by now, so "release" can only come
    // from the cache.
    EXPECT_EQ(again->versions[1].second.type, "release");
    EXPECT_EQ(ll::load_version_chain(versions, "b", &cache)->missing_parent, "gone");
    // Without the cache every call reads afresh.
    EXPECT_EQ(ll::load_version_chain(versions, "a"), std::nullopt);
    // "gone" exists now, so a fresh read finds the parent that the cache still reports as missing.
    EXPECT_EQ(ll::load_version_chain(versions, "b")->versions.size(), 2u);
}

TEST_F(LegacyVersions, AParentIdThatIsNoFolderNameIsMissingWithoutARead) {
    // Where "../outside" and "sub/x" would lead, readable version files wait.
    write_file(tmp / "outside.json", "{}");
    // The path for "../outside" is versions/../outside/../outside.json. It passes through this
    // folder, so without it the file could not be reached and the test would pass for the wrong
    // reason.
    fs::create_directories(tmp / "outside");
    write_file(versions / "sub" / "x" / "sub" / "x.json", "{}");
    // The last entry reaches the JSON as an escaped backslash, so the parent id is `a\b`. A chain
    // of length one shows that no such file was taken in.
    for (const std::string parent : {"../outside", "sub/x", "..", ".", "a\\\\b"}) {
        put("child", R"({"inheritsFrom":")" + parent + "\"}");
        const auto chain = ll::load_version_chain(versions, "child");
        ASSERT_TRUE(chain) << parent;
        EXPECT_EQ(chain->versions.size(), 1u) << parent;
        EXPECT_TRUE(chain->missing_parent) << parent;
    }
    put("nul", R"({"inheritsFrom":"a\u0000b"})");
    // The length is given because a plain literal would end at the NUL. The id has to be reported
    // whole, with three characters.
    EXPECT_EQ(ll::load_version_chain(versions, "nul")->missing_parent, std::string("a\0b", 3));
}

TEST_F(LegacyVersions, AVersionFileThatDoesNotMatchIsUnreadable) {
    // This is valid JSON but not an object. A parent that cannot be read counts as missing, just
    // like one that does not exist, and the child still loads.
    put("parent", "[]");
    put("child", R"({"inheritsFrom":"parent"})");
    const auto chain = ll::load_version_chain(versions, "child");
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->missing_parent, "parent");

    // One bad part makes the whole file unreadable: a wrong type anywhere in it, a null library
    // list or name, a repeated key, bytes that are not UTF-8 or text after the object.
    const std::string unreadable[] = {
        R"({"libraries":null})",
        R"({"libraries":[{"name":null}]})",
        R"({"libraries":[{"name":"a:b:c","mod":"yes"}]})",
        R"({"libraries":[{"name":"a:b:c","rules":[{"os":{"name":1}}]}]})",
        R"({"type":"release","type":"snapshot"})",
        R"({"modListAbsolutePrefix":"true"})",
        R"(["1.20.1"])",
        R"({"libraries":[["a:b:c"]]})",
        "{\"family\":\"\xff\"}",
        R"({"jar":"1.20.1"} x)",
    };
    for (const auto& json : unreadable) {
        put("bad", json);
        EXPECT_EQ(ll::load_version_chain(versions, "bad"), std::nullopt) << json;
    }
    EXPECT_EQ(ll::load_version_chain(versions, "absent"), std::nullopt);
    // Nulls that count as absent.
    put("ok", R"({"libraries":[{"name":"a:b:c","type":null,"mod":null,"rules":null,"natives":null,
                                "downloadOnly":null,"extra":1}],"jar":null,"modpack":null,"other":[]})");
    const auto ok = ll::load_version_chain(versions, "ok");
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->versions[0].second.libraries.size(), 1u);
    // Null rules become "no rules", so the library applies. If they became an empty list, the
    // library would be dropped.
    EXPECT_EQ(ok->versions[0].second.libraries[0].rules, std::nullopt);
}

TEST(LegacyLibraries, RulesDecideFromTheLastMatchingRule) {
    // No rules means yes, an empty list means no. Otherwise the last matching rule decides, and
    // with no match the answer is no. A missing action allows, while "Allow" is not a known action
    // and its rule is passed over: alone it gives no, after an "allow" the yes stands. System
    // names are trimmed and compared in any letter case, and an empty "os" or one with just "arch"
    // matches.
    const std::pair<std::string, bool> cases[] = {
        {R"({"name":"a:b:c"})", true},
        {R"({"name":"a:b:c","rules":[]})", false},
        {R"({"name":"a:b:c","rules":[{"action":"allow","os":{"arch":"x86"}}]})", true},
        {R"({"name":"a:b:c","rules":[{"action":"allow"},{"action":"disallow","os":{"name":"osx"}}]})", true},
        {R"({"name":"a:b:c","rules":[{"action":"disallow"},{"action":"allow","os":{"name":" Linux "}}]})", true},
        {R"({"name":"a:b:c","rules":[{"action":"allow","os":{"name":"windows"}}]})", false},
        {R"({"name":"a:b:c","rules":[{"action":"Allow"}]})", false},
        {R"({"name":"a:b:c","rules":[{"action":"allow"},{"action":"Allow"}]})", true},
        {R"({"name":"a:b:c","rules":[{"action":"allow"},{"action":"disallow"}]})", false},
        {R"({"name":"a:b:c","rules":[{"os":{"name":"UNIX"}}]})", true},
        {R"({"name":"a:b:c","rules":[{"action":"disallow","os":{"name":"linux"}},{"action":"allow","os":{}}]})",
         true},
    };
    // The expected values are those for Linux; on another system the cases naming "linux", "osx"
    // or "windows" would come out differently.
    for (const auto& [json, applies] : cases) EXPECT_EQ(library(json).applies_to_current_environment(), applies) << json;
}

TEST(LegacyLibraries, CoordinatesAndTheirDedupeKeys) {
    // Everything from the first "@" on is cut before the split, so "a:b:c:natives@zip:x" has the
    // classifier "natives", and "a:b:@c" is left with an empty version and refused. Group,
    // artifact and version must not be empty. The classifier is the whole rest, "d:e" in one case,
    // and may be empty, which differs from having none.
    const std::pair<std::string, std::optional<Coordinate>> cases[] = {
        {"net.fabricmc:fabric-loader:0.15.7@jar", Coordinate{"net.fabricmc", "fabric-loader", "0.15.7", std::nullopt}},
        {"a:b", std::nullopt},
        {"a:b:c:d:e", Coordinate{"a", "b", "c", "d:e"}},
        {"a:b:c:", Coordinate{"a", "b", "c", ""}},
        {"a:b:c:natives@zip:x", Coordinate{"a", "b", "c", "natives"}},
        {":b:c", std::nullopt},
        {"a::c", std::nullopt},
        {"a:b:@c", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(named(name).coordinate(), want) << name;
    // The version is left out, so two versions of one library share a key. An empty classifier
    // still adds the "::" and so stays apart from no classifier.
    EXPECT_EQ((Coordinate{"g", "a", "1", std::nullopt}).dedupe_key(), "g:a");
    EXPECT_EQ((Coordinate{"g", "a", "1", ""}).dedupe_key(), "g:a::");
    EXPECT_EQ((Coordinate{"g", "a", "1", "x"}).dedupe_key(), "g:a::x");
}

TEST(LegacyLibraries, RelevantLibrariesKeepTheVersionsOwnEntryAndEachClassifier) {
    const auto chain = chain_of({
        {"child", R"({"libraries":[{"name":"g:a:2"},{"name":"g:a:2:sources"},{"name":"g:n:1","natives":{}},
                                   {"name":"g:m:1","natives":null},{"name":"broken"},{"name":"g:r:1","rules":[]}]})"},
        {"parent", R"({"libraries":[{"name":"g:a:1"},{"name":"g:a:1:other"},{"name":"g:a:1:sources"},
                                    {"name":"g:n:1"},{"name":"g:b:1"},{"name":"g:b:2"}]})"},
    });
    // In the child, g:n has natives, "broken" has no coordinate and g:r has an empty rule list, so
    // all three drop out. In the parent, g:a:1 and its sources lose to the child's entries, while
    // "other" is a new classifier. The parent's g:n:1 stays, because the child's was dropped
    // before it could claim the key. Of the two g:b entries the first wins.
    EXPECT_EQ(names(ll::relevant_deduplicated(chain)),
              (std::vector<std::string>{"g:a:2", "g:a:2:sources", "g:m:1", "g:a:1:other", "g:n:1", "g:b:1"}));
    // The results point into the chain.
    EXPECT_EQ(ll::relevant_deduplicated(chain)[0], &chain.versions[0].second.libraries[0]);
}

TEST(LegacyLibraries, LoaderAndOptiFineFromLibraries) {
    struct Case {
        std::vector<std::string> libs;
        std::string game;
        std::optional<LibraryLoader> loader;
    };
    // The game version is cut at either end, together with its dash: "1.7.10-10.13.4.1614-1.7.10"
    // gives "10.13.4.1614". For the game 1.20.1 the version "1.20.10-x" stays whole, since a "0"
    // and not a dash follows the match. The intermediary library names no loader and is passed
    // over. Group and artifact are compared with their letter case, so the last case finds
    // nothing.
    const Case cases[] = {
        {{"net.minecraftforge:forge:1.20.1-47.2.0"}, "1.20.1", LibraryLoader{LoaderType::Forge, "47.2.0"}},
        {{"net.minecraftforge:forge:1.7.10-10.13.4.1614-1.7.10"}, "1.7.10",
         LibraryLoader{LoaderType::Forge, "10.13.4.1614"}},
        {{"net.fabricmc:fabric-loader:1.20.10-x"}, "1.20.1", LibraryLoader{LoaderType::Fabric, "1.20.10-x"}},
        {{"net.fabricmc:fabric-loader:x-1.20.10"}, "1.20.1", LibraryLoader{LoaderType::Fabric, "x-1.20.10"}},
        {{"net.minecraftforge:fmlloader:1.20.1-47.2.0"}, "1.20.1", LibraryLoader{LoaderType::Forge, "47.2.0"}},
        {{"net.neoforged:neoforge:21.1.77"}, "1.21.1", LibraryLoader{LoaderType::NeoForge, "21.1.77"}},
        {{"org.quiltmc:quilt-loader:0.23.1"}, "1.20.1", LibraryLoader{LoaderType::Quilt, "0.23.1"}},
        {{"net.fabricmc:intermediary:1.20.1", "org.quiltmc:quilt-loader:0.23.1", "net.fabricmc:fabric-loader:0.15.7"},
         "1.20.1",
         LibraryLoader{LoaderType::Quilt, "0.23.1"}},
        {{"Net.Fabricmc:fabric-loader:1", "net.minecraftforge:Forge:1", "net.neoforged:forge:1"}, "1.20.1",
         std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<Library> owned;
        for (const auto& n : c.libs) owned.push_back(named(n));
        // Addresses are taken in a second loop, after `owned` is complete: a push_back may move
        // the elements and would leave earlier pointers dangling.
        std::vector<const Library*> libs;
        for (const auto& l : owned) libs.push_back(&l);
        EXPECT_EQ(ll::loader_from_libraries(libs, c.game), c.loader) << c.libs.front();
    }

    // An empty string says that OptiFine is there but its version names no edition; nullopt says
    // that it is not there. Letter case does not matter here, and another artifact of the same
    // group does not count.
    const std::pair<std::string, std::optional<std::string>> optifine[] = {
        {"optifine:OptiFine:1.20.1_HD_U_I6", "HD_U_I6"},
        {"OPTIFINE:optifine:1.20.1", ""},
        {"optifine:launchwrapper-of:2.3", std::nullopt},
    };
    for (const auto& [name, want] : optifine) {
        const Library l = named(name);
        EXPECT_EQ(ll::optifine_from_libraries({&l}), want) << name;
    }
}

TEST(LegacyFamilies, FamilyOfIdAndItsLoaderPrefix) {
    // The family is the first two numbers, with a leading "a" or "b" kept: "b1.7.3" gives "b1.7"
    // and "1.20-pre1" gives "1.20". The id has to start with them, so "Forge-1.20" has none. Note
    // that "26.10.1" gives "26.10", while "26.1" and "26.1.2" give nothing.
    const std::pair<std::string, std::optional<std::string>> families[] = {
        {"1.20.1", "1.20"},   {"b1.7.3", "b1.7"},   {"a1.0.16", "a1.0"},      {"1.12", "1.12"},
        {"1.20-pre1", "1.20"}, {"Forge-1.20", std::nullopt}, {"rd-132211", std::nullopt}, {"26.1", std::nullopt},
        {"26.1.2", std::nullopt}, {"26.10", "26.10"}, {"26.10.1", "26.10"}, {"latest", std::nullopt},
        {"1.", std::nullopt}, {".1", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [id, want] : families) EXPECT_EQ(ll::family_of_id(id), want) << id;

    struct Case {
        std::string id;
        std::optional<std::string> family;
        std::string want;
    };
    // The loader is found in the id in any letter case. A family that starts with the prefix
    // already does not get it twice, but that check heeds case: "forge-1.20" becomes
    // "Forge-forge-1.20". Without a family the word "unknown" takes its place and still gets the
    // prefix.
    const Case prefixed[] = {
        {"Fabric-Loader-1.20", "1.20", "Fabric-1.20"}, {"forge-fabric", "1.20", "Forge-1.20"},
        {"1.20.1-FORGE", "Forge-1.20", "Forge-1.20"},  {"fabric", "Fabric-1.20", "Fabric-1.20"},
        {"1.20.1", std::nullopt, "unknown"},           {"1.20.1-forge", std::nullopt, "Forge-unknown"},
        {"1.20.1", "1.20", "1.20"},                    {"forge", "forge-1.20", "Forge-forge-1.20"},
    };
    for (const auto& c : prefixed) EXPECT_EQ(ll::prefixed_family(c.id, c.family), c.want) << c.id;
}

TEST(LegacyFamilies, ChainFamilyFromTheRootDownToTheVersion) {
    // The first case runs from the back: 1.20.1 is a release and gives "1.20", then the id of the
    // Forge version adds the prefix. A snapshot uses its type as written for the family. For
    // "rd-1" the id gives no family, so the jar is tried and then the parent id. A family set
    // further down replaces the inherited one, as "Mine" does.
    const std::pair<VersionChain, std::string> cases[] = {
        {chain_of({{"1.20.1-forge-47.2.0", "{}"}, {"1.20.1", R"({"type":"release"})"}}), "Forge-1.20"},
        {chain_of({{"Fabric 1.20.1", "{}"}, {"1.20.1", R"({"type":"Release","family":"custom"})"}}), "Fabric-custom"},
        {chain_of({{"23w13a", R"({"type":"snapshot"})"}}), "snapshot"},
        {chain_of({{"forge-snap", "{}"}, {"23w13a", R"({"type":"Snapshot"})"}}), "Forge-Snapshot"},
        {chain_of({{"1.20.1", "{}"}}), "unknown"},
        {chain_of({{"rd-1", R"({"type":"OLD-BETA","jar":"1.8.9"})"}}), "1.8"},
        {chain_of({{"rd-1", R"({"type":"modified","jar":"x","inheritsFrom":"b1.7.3"})"}}), "b1.7"},
        {chain_of({{"forge-mod", R"({"type":"pending"})"}}), "Forge-unknown"},
        {chain_of({{"mine", R"({"family":"Mine"})"}, {"forge-1.12.2", "{}"}, {"1.12.2", R"({"type":"release"})"}}),
         "Mine"},
        {chain_of({{"fabric-x", "{}"}, {"mine", R"({"family":"../up"})"}, {"1.12.2", R"({"type":"release"})"}}),
         "Fabric-../up"},
    };
    // The text is returned even if it is no folder name, as "Fabric-../up" shows, so whoever
    // builds a path from it has to check it first.
    for (const auto& [chain, want] : cases) EXPECT_EQ(ll::chain_family(chain), want) << chain.versions[0].first;
}

TEST(LegacyLibraryMods, SemanticVersionsAndWhetherLibraryModsBelongToTheGame) {
    // Exactly three numbers without leading zeros, each fitting 32 bits: 4294967295 is the largest
    // and one more is refused. The flag records that there is a pre-release part, not what it
    // says. Such a part may hold dashes but no empty piece, and it may not be combined with a "+"
    // part.
    const std::pair<std::string, std::optional<SemVer>> semvers[] = {
        {"1.12.2", SemVer{1, 12, 2, false}},
        {"1.12", std::nullopt},
        {"01.2.3", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.2.3-", std::nullopt},
        {"1.2.3-a+b", std::nullopt},
        {"1.2.3+build.5", SemVer{1, 2, 3, false}},
        {"1.7.10-pre4", SemVer{1, 7, 10, true}},
        {"1.2.3-rc.1-x", SemVer{1, 2, 3, true}},
        {"1.2.3-rc..1", std::nullopt},
        {"0.0.0", SemVer{0, 0, 0, false}},
        {"4294967295.0.0", SemVer{4294967295u, 0, 0, false}},
        {"4294967296.0.0", std::nullopt},
        {"1.+2.3", std::nullopt},
        {"b1.7.3", std::nullopt},
    };
    for (const auto& [text, want] : semvers) EXPECT_EQ(SemVer::parse(text), want) << text;
    // The three numbers are compared first, and a pre-release comes before the release with the
    // same numbers. So 1.7.10-pre4 is below 1.7.10 but above 1.7.9.
    EXPECT_LT((SemVer{1, 7, 10, true}), (SemVer{1, 7, 10, false}));
    EXPECT_LT((SemVer{1, 7, 9, false}), (SemVer{1, 7, 10, true}));
    EXPECT_GT((SemVer{1, 12, 2, true}), (SemVer{1, 7, 10, false}));

    // A true prefix flag or a known "modpack" value settles it, even for the game 1.6.4, and
    // "none" refuses. A value such as "None" is not known and leaves the choice to the game
    // version, where 1.7.10 is the lowest that counts and its pre-release is still too early. The
    // jar is asked before the parent id, so a 1.6.4 jar outweighs a 1.12.2 parent.
    const std::pair<VersionChain, bool> cases[] = {
        {chain_of({{"v", R"({"modListAbsolutePrefix":true})"}}), true},
        {chain_of({{"v", R"({"modListAbsolutePrefix":false,"inheritsFrom":"1.12.2"})"}}), true},
        {chain_of({{"v", R"({"modpack":"none","inheritsFrom":"1.12.2"})"}}), false},
        {chain_of({{"v", R"({"modpack":"legacy"})"}}), true},
        {chain_of({{"v", R"({"modpack":"aquatic"})"}}), true},
        {chain_of({{"v", R"({"modpack":"1.12.2_bug","inheritsFrom":"1.6.4"})"}}), true},
        {chain_of({{"v", R"({"modpack":"None","inheritsFrom":"1.12.2"})"}}), true},
        {chain_of({{"v", R"({"modpack":"None","inheritsFrom":"1.6.4"})"}}), false},
        {chain_of({{"v", R"({"inheritsFrom":"1.7.10"})"}}), true},
        {chain_of({{"v", R"({"inheritsFrom":"1.12"})"}}), true},
        {chain_of({{"v", R"({"jar":"1.12.2-forge-14.23.5.2860"})"}}), true},
        {chain_of({{"v", R"({"inheritsFrom":"1.6.4"})"}}), false},
        {chain_of({{"v", R"({"inheritsFrom":"1.7.10-pre4"})"}}), false},
        {chain_of({{"v", R"({"inheritsFrom":"b1.7.3"})"}}), false},
        {chain_of({{"v", R"({"inheritsFrom":"10.1"})"}}), false},
        {chain_of({{"v", R"({"jar":"1.6.4","inheritsFrom":"1.12.2"})"}}), false},
        {chain_of({{"v", "{}"}}), false},
        // The first pair with a jar or a parent decides; later keys only fill gaps.
        {chain_of({{"v", R"({"type":"modified"})"}, {"p", R"({"inheritsFrom":"1.12.2","modpack":"none"})"}}), false},
        {chain_of({{"v", R"({"inheritsFrom":"p"})"}, {"p", R"({"jar":"1.12.2"})"}}), false},
        {chain_of({{"v", R"({"modpack":"x","jar":"1.12.2"})"}, {"p", R"({"modpack":"none"})"}}), true},
    };
    // In the last three cases the parent fills in "none" where the child has no "modpack"; the
    // child's parent id "p" is used although a jar follows further up; and the child's own
    // "modpack" keeps the parent's "none" out. The index is printed because nearly identical
    // chains share the id "v".
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(ll::wants_library_mods(cases[i].first), cases[i].second) << "case " << i;
}

TEST_F(LegacyVersions, LibraryModFilesExistInsideTheLibrariesFolder) {
    const fs::path libs = tmp / "libraries";
    for (const char* f : {"com/example/mod/1.0/mod-1.0.jar", "com/example/other/2/other-2.jar",
                          "com/example/cls/1/cls-1-dev.jar", "com/example/typed/1/typed-1.jar"})
        write_file(libs / f, "jar");
    // A folder with the name of a jar. It exists, so a check for mere existence would wrongly list
    // it.
    fs::create_directories(libs / "com/example/dir/1/dir-1.jar");
    // Where the hostile names would lead.
    write_file(tmp / "evil/1/evil-1.jar", "outside");
    // The entry "a:b:1:c:d" has the classifier "c:d" and would lead to exactly this file inside
    // the libraries folder. It is there so that the colon in the name is the reason for the
    // refusal.
    write_file(libs / "a/b/1/b-1-c:d.jar", "colon");

    // Dots in the group become folders, so "a..b" and ".a" would give empty path parts. The others
    // put "..", a slash or a backslash into a part that becomes a file or folder name.
    const std::vector<std::string> hostile{
        R"({"name":"..:evil:1","type":"mod"})",        R"({"name":"a..b:c:1","type":"mod"})",
        R"({"name":"a:..:1","type":"mod"})",           R"({"name":"a:b:..","type":"mod"})",
        R"({"name":"a:b:1:c:d","type":"mod"})",        R"({"name":"a:b\\c:1","type":"mod"})",
        R"({"name":"a/b:c:1","type":"mod"})",          R"({"name":"a:b:1:/../../x","type":"mod"})",
        R"({"name":".a:b:1","type":"mod"})",
    };
    std::vector<Library> owned;
    for (const auto& h : hostile) owned.push_back(library(h));
    // "type" goes before "mod": the typed entry says "library" and is left out although its file
    // exists and "mod" is true. "Mod" with a capital does not count. Missing files and folders are
    // passed over without an error.
    for (const char* json : {
             R"({"name":"com.example:mod:1.0","type":"mod"})",
             R"({"name":"com.example:other:2@jar","mod":true})",
             R"({"name":"com.example:typed:1","type":"library","mod":true})",
             R"({"name":"com.example:cls:1:dev","type":"mod"})",
             R"({"name":"com.example:missing:1","type":"mod"})",
             R"({"name":"com.example:dir:1","type":"mod"})",
             R"({"name":"com.example:mod:1.0","type":"Mod"})",
             R"({"name":"com.example:other:2","mod":false})",
         })
        owned.push_back(library(json));
    std::vector<const Library*> relevant;
    for (const auto& l : owned) relevant.push_back(&l);
    // The paths come out in the order of the entries. The "@jar" ending is gone from the second
    // one, and the classifier "dev" is added after the version in the third.
    EXPECT_EQ(ll::library_mod_files(relevant, libs),
              (std::vector<fs::path>{libs / "com/example/mod/1.0/mod-1.0.jar", libs / "com/example/other/2/other-2.jar",
                                     libs / "com/example/cls/1/cls-1-dev.jar"}));
}

}  // namespace
}  // namespace wrenfold::testing
