/*
 * Fixes the formats of the version lists: which documents are accepted, what is written back to
 * the cache and how upstream data become the launcher's own lists. JSON documents are read with
 * from_text, which rejects the whole document when one entry is wrong, and lists written by
 * to_text must read back equal. NeoForge's XML goes through a lenient text search that returns
 * what it finds. Forge takes two steps: metadata and promotions are read separately, then joined
 * by build_forge_versions.
 */
#include <gtest/gtest.h>

#include "api/version_list_repository/lists.hpp"
#include "catalogue_fakes.hpp"

namespace wrenfold::api::version_list_repository {
namespace {

// Every manifest needs a latest object, so the handmade ones share this one and vary in their
// entries.
constexpr std::string_view kLatest = R"("latest":{"release":"1.20.4","snapshot":"24w14a"})";

// In the format string doubled braces stand for literal ones, so "{{{}" writes an opening brace
// followed by kLatest. The entry is inserted unchecked, which lets the cases pass broken ones.
std::string manifest_with(std::string_view version_entry) {
    return fmt::format(R"({{{},"versions":[{}]}})", kLatest, version_entry);
}

TEST(VersionListFormats, ManifestFixtureReadsAndCachesOnlyModelledKeys) {
    const auto list = json::from_text<MinecraftVersionList>(testing::fixture("version_manifest_v2.json"));
    ASSERT_EQ(list.versions.size(), 7u);
    EXPECT_EQ(list.latest.release, "1.20.4");
    EXPECT_EQ(list.versions[1].type, Type::Unknown);  // "pending"
    EXPECT_EQ(list.versions[5].type, Type::OldBeta);
    EXPECT_EQ(list.versions[6].type, Type::OldAlpha);
    // Time and sha1 are optional: they read as empty and are written back as an explicit null, as
    // the cached text below shows.
    EXPECT_FALSE(list.versions[2].time);
    EXPECT_FALSE(list.versions[2].sha1);

    const std::string cached = json::to_text(list);
    EXPECT_EQ(cached.find("complianceLevel"), std::string::npos);
    EXPECT_EQ(cached.find("extra"), std::string::npos);
    EXPECT_NE(
        cached.find(R"({"id":"1.21-pending","type":"unknown","url":"https://meta.example/pending.json",)"
                    R"("time":null,"sha1":null,"releaseTime":"2024-03-01T00:00:00+00:00"})"),
        std::string::npos);
    // Equality holds although keys were dropped, because the dropped ones have no place in the
    // record. The unrecognised type "pending" is written as "unknown" and reads back as the same
    // value.
    EXPECT_EQ(json::from_text<MinecraftVersionList>(cached), list);
}

TEST(VersionListFormats, GameVersionEntries) {
    // Kept without its braces so that cases can append further fields to the same object,
    // including a second id.
    const std::string full = R"("id":"1.0","type":"release","url":"u","releaseTime":"t")";
    struct Case {
        std::string entry;
        bool readable;
    };
    // The order matters: the last entry is used again by its index, 11, after the loop. Extra keys
    // are accepted and time and sha1 may be missing or null, but the other four fields are
    // required and a repeated one is an error.
    const Case cases[] = {
        {"{" + full + "}", true},
        {"{" + full + R"(,"type2":1,"time":null,"sha1":"ab"})", true},
        {R"({"type":"release","url":"u","releaseTime":"t"})", false},   // no id
        {R"({"id":"1.0","url":"u","releaseTime":"t"})", false},         // no type
        {R"({"id":"1.0","type":"release","releaseTime":"t"})", false},  // no url
        {R"({"id":"1.0","type":"release","url":"u"})", false},          // no releaseTime
        {R"({"id":"1.0","type":null,"url":"u","releaseTime":"t"})", false},
        {R"({"id":"1.0","type":3,"url":"u","releaseTime":"t"})", false},
        {"{" + full + R"(,"id":"1.1"})", false},            // repeated key
        {"{" + full + R"(,"sha1":5})", false},              // wrong type
        {R"(["1.0","release","u",null,null,"t"])", false},  // records are objects only
        {R"({"id":"1.0","type":"Release","url":"u","releaseTime":"t"})", true},
    };
    for (const auto& c : cases) {
        const auto doc = manifest_with(c.entry);
        if (c.readable)
            EXPECT_NO_THROW(json::from_text<MinecraftVersionList>(doc)) << c.entry;
        else
            EXPECT_THROW(json::from_text<MinecraftVersionList>(doc), json::Error) << c.entry;
    }
    // Another capitalisation of a known kind is not that kind.
    EXPECT_EQ(json::from_text<MinecraftVersionList>(manifest_with(cases[11].entry)).versions[0].type,
              Type::Unknown);
    // An empty list of versions is valid, whereas latest must be present and must be an object,
    // not an array of its two values.
    EXPECT_TRUE(json::from_text<MinecraftVersionList>(fmt::format(R"({{{},"versions":[]}})", kLatest))
                    .versions.empty());
    EXPECT_THROW(json::from_text<MinecraftVersionList>(R"({"versions":[]})"), json::Error);
    EXPECT_THROW(json::from_text<MinecraftVersionList>(R"({"latest":["a","b"],"versions":[]})"), json::Error);
}

TEST(VersionListFormats, OtherListsRejectWholeDocumentsAndRoundTrip) {
    EXPECT_THROW(json::from_text<std::vector<FabricVersion>>(R"([{"version":"1.0","stable":"true"}])"),
                 json::Error);
    // The first entry is complete, but the second lacks stable, and that refuses both; there is no
    // partial list.
    EXPECT_THROW(
        json::from_text<std::vector<FabricVersion>>(R"([{"version":"1.0","stable":true},{"version":"2"}])"),
        json::Error);

    const auto optifine = json::from_text<std::vector<OptifineVersion>>(testing::fixture("optifine.json"));
    ASSERT_EQ(optifine.size(), 4u);
    EXPECT_EQ(optifine[1].forge, "N/A");  // the text itself; its users count it as none
    EXPECT_FALSE(optifine[3].forge);
    EXPECT_NE(json::to_text(optifine).find(R"("filename":"OptiFine_1.20.4_HD_U_I8.jar","forge":null})"),
              std::string::npos);
    EXPECT_EQ(json::from_text<std::vector<OptifineVersion>>(json::to_text(optifine)), optifine);
    // The entry has neither filename nor forge. As a null forge is accepted above, filename is the
    // field that cannot be done without.
    EXPECT_THROW(
        json::from_text<std::vector<OptifineVersion>>(R"([{"mcversion":"1","type":"a","patch":"b"}])"),
        json::Error);

    // Recommended may be left out and is then written as null. The two cases that follow show that
    // latest and all_versions are required, even when they would be empty.
    const auto forge = json::from_text<std::vector<ForgeVersion>>(
        R"([{"minecraft_version":"1.20.1","latest":"47.2.0","all_versions":["47.2.0"]}])");
    EXPECT_FALSE(forge[0].recommended);
    EXPECT_EQ(
        json::to_text(forge),
        R"([{"minecraft_version":"1.20.1","recommended":null,"latest":"47.2.0","all_versions":["47.2.0"]}])");
    EXPECT_THROW(
        json::from_text<std::vector<ForgeVersion>>(R"([{"minecraft_version":"1","all_versions":[]}])"),
        json::Error);
    EXPECT_THROW(json::from_text<std::vector<ForgeVersion>>(R"([{"minecraft_version":"1","latest":""}])"),
                 json::Error);

    EXPECT_THROW(
        json::from_text<ForgeLatestVersionsInfo>(R"({"homepage":"h","promos":{"1.20.1-latest":47}})"),
        json::Error);
    // Promotions are a map with free keys, so a repeated key is allowed and the last value wins.
    // That differs from a record such as a game version, where a repeated field throws.
    const auto promos = json::from_text<ForgeLatestVersionsInfo>(
        R"({"homepage":"h","promos":{"a-latest":"1","a-latest":"2"}})");
    EXPECT_EQ(promos.promos.at("a-latest"), "2");

    EXPECT_EQ(json::from_text<std::vector<std::string>>(R"(["21.0.3-beta"])"),
              std::vector<std::string>{"21.0.3-beta"});
}

TEST(VersionListFormats, NeoforgeMetadataIsAPlainTextSearch) {
    // Entries come back in document order, a repeated one stays twice and "&amp;" is not decoded,
    // since no XML parser is involved.
    EXPECT_EQ(parse_neoforge_metadata(testing::fixture("neoforge_maven_metadata.xml")),
              (std::vector<std::string>{"20.4.80-beta", "20.4.237", "21.0.3-beta", "21.0.10-beta",
                                        "21.0.10-beta", "21.1.5", "20.1.5&amp;x"}));
    // An entry runs from an opening tag to the next closing tag, with white space trimmed at both
    // ends but kept inside. That is why the nested case gives "<version>1". The literal with \xA0
    // is split before the 1, which would otherwise be read as another digit of the hex escape.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {}},
        {"<metadata><versioning/></metadata>", {}},
        {"<version>1</version><version>2", {"1"}},  // an unterminated entry is dropped
        {"<version>\t\n 1 \r\n</version>", {"1"}},
        {"<version>\xC2\xA0"
         "1\xE3\x80\x80</version>",
         {"1"}},  // Unicode white space
        {"<version>a b</version>", {"a b"}},
        {"<version><version>1</version>", {"<version>1"}},
    };
    for (const auto& [xml, expected] : cases) EXPECT_EQ(parse_neoforge_metadata(xml), expected) << xml;
}

TEST(VersionListFormats, ForgeListBuilder) {
    // The build is what stands between the first dash and the second, or the end:
    // 1.7.10-10.13.4.1614-1.7.10 gives 10.13.4.1614. A name without a dash is the build itself,
    // and one that ends in its dash gives an empty build.
    const std::pair<std::string, std::string> names[] = {
        {"1.20.1-47.2.0", "47.2.0"},
        {"1.12.2-14.23.5.2859", "14.23.5.2859"},
        {"1.7.10-10.13.4.1614-1.7.10", "10.13.4.1614"},
        {"47.2.0", "47.2.0"},
        {"1.20.1-", ""},
    };
    for (const auto& [name, build] : names) EXPECT_EQ(forge_build_of(name), build) << name;

    const auto metadata = json::from_text<ForgeMavenMetadata>(testing::fixture("forge_maven_metadata.json"));
    const auto promos =
        json::from_text<ForgeLatestVersionsInfo>(testing::fixture("forge_promotions_slim.json"));
    const auto list = build_forge_versions(metadata, promos);
    // A game version without builds is kept, with an empty latest and an empty list, and the
    // recommended build is left unset where there is no promotion for it.
    const std::vector<ForgeVersion> expected{
        {"1.20.1", "47.1.0", "47.2.0", {"47.2.0", "47.1.0"}},
        {"1.7.10", std::nullopt, "10.13.4.1614", {"10.13.4.1614"}},
        {"1.20.4", std::nullopt, "", {}},
    };
    EXPECT_EQ(list, expected);

    // A repeated game version keeps its last list.
    const auto repeated = json::from_text<ForgeMavenMetadata>(R"({"a":["a-1"],"b":[],"a":["a-2",""]})");
    // With no promotions, latest is taken from the builds, here "2". The empty build name is
    // skipped, and "a" keeps its first place in the order although its list comes from the later
    // entry.
    EXPECT_EQ(build_forge_versions(repeated, {}),
              (std::vector<ForgeVersion>{{"a", std::nullopt, "2", {"2"}}, {"b", std::nullopt, "", {}}}));
    EXPECT_THROW(json::from_text<ForgeMavenMetadata>(R"({"a":[1]})"), json::Error);
}

// These names differ from the spelling in the JSON, where the same kinds appear as "release" or
// "unknown", so the two cannot be exchanged.
TEST(VersionListFormats, TypeNames) {
    const std::pair<Type, std::string_view> cases[] = {{Type::Release, "Release"},
                                                       {Type::Snapshot, "Snapshot"},
                                                       {Type::OldBeta, "OldBeta"},
                                                       {Type::OldAlpha, "OldAlpha"},
                                                       {Type::Unknown, "Unknown"}};
    for (const auto& [t, name] : cases) EXPECT_EQ(type_name(t), name);
}

}  // namespace
}  // namespace wrenfold::api::version_list_repository
