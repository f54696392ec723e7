/*
 * Checks how version ids and Java runtime records are read. V::make turns an id into a version
 * plus the unread rest, or an error with a position, and the version tests compare those results
 * and the ordering operators. The record tests parse small JSON texts and expect one bad entry to
 * fail the whole text. The tests share no state.
 */
#include "game/downloader/manifest.hpp"

#include <gtest/gtest.h>

namespace wrenfold::game::downloader::manifest {
namespace {

using V = MinecraftVersion;

TEST(MinecraftVersion, ParsesReleasesAndWeeklySnapshots) {
    struct Case {
        std::string_view id;
        std::optional<V> version;
        std::string_view rest;
    };
    // A three-part release may leave a rest, as "1.14.4-pre1" leaves "-pre1", but after two parts
    // the id must end, so "1.20-pre1" is refused. 4294967295 is the largest 32-bit number; one
    // more is an error, not a wrap to 0.
    const std::vector<Case> cases{
        {"1.20.1", V::release(1, 20, 1), ""},
        {"1.8", V::release(1, 8, 0), ""},
        {"1.14.4-pre1", V::release(1, 14, 4), "-pre1"},
        {"1.0.0.1", V::release(1, 0, 0), ".1"},
        {"23w14a", V{V::Weekly{23, 14, 'a'}}, ""},
        {"23w14a_or_b", V{V::Weekly{23, 14, 'a'}}, "_or_b"},
        {"4294967295.0", V::release(4294967295u, 0, 0), ""},
        {"1.20-pre1", std::nullopt, ""},
        {"1.14 Pre-Release 1", std::nullopt, ""},
        {"b1.7.3", std::nullopt, ""},
        {"1", std::nullopt, ""},
        {"1.", std::nullopt, ""},
        {"1.2.", std::nullopt, ""},
        {"23w14", std::nullopt, ""},
        {"23W14a", std::nullopt, ""},
        {"4294967296.1", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = V::make(c.id);
        ASSERT_EQ(parsed.has_value(), c.version.has_value()) << c.id;
        if (!parsed) continue;
        EXPECT_EQ(parsed->second, *c.version) << c.id;
        EXPECT_EQ(parsed->first, c.rest) << c.id;
    }
    // "1." is read before the "x", so the error stands at offset 2.
    EXPECT_EQ(V::make("1.x").error().position, 2u);
}

TEST(MinecraftVersion, ReleasesAreOrderedAndSnapshotsStandApart) {
    const auto v152 = V::release(1, 5, 2);
    EXPECT_TRUE(v152 <= V::release(1, 5, 2));
    EXPECT_FALSE(v152 >= V::release(1, 5, 3));
    EXPECT_TRUE(V::release(1, 12, 2) > V::release(1, 8));
    EXPECT_TRUE(V::release(1, 20) < V::release(1, 20, 1));
    // Both kinds are unordered against each other, so a false "<" does not imply ">=".
    const V snapshot{V::Weekly{13, 47, 'a'}};
    for (const auto& release : {v152, V::release(0, 0), V::release(99, 0)}) {
        EXPECT_FALSE(snapshot <= release);
        EXPECT_FALSE(snapshot >= release);
        EXPECT_FALSE(snapshot < release);
        EXPECT_FALSE(snapshot > release);
        EXPECT_FALSE(release >= snapshot);
    }
}

TEST(JavaRuntimeRecords, AMalformedEntryAnywhereMakesTheIndexUnreadable) {
    const std::string good = R"({"availability":{"group":1,"progress":100},
        "manifest":{"sha1":"aa","size":10,"url":"https://m/x.json"},
        "version":{"name":"17.0.8","released":"2023-07-18T10:20:30+00:00"}})";
    const auto index = json::from_text<JavaRuntimeIndex>(R"({"linux":{"java-runtime-gamma":[)" + good + "]}}");
    EXPECT_EQ(index.at("linux").at("java-runtime-gamma").at(0).version.name, "17.0.8");
    const std::string bad_date = R"({"availability":{"group":1,"progress":100},
        "manifest":{"sha1":"aa","size":10,"url":"u"},"version":{"name":"8","released":"yesterday"}})";
    // The bad date sits under another platform than the valid, empty "linux", and still nothing is
    // returned.
    EXPECT_THROW(json::from_text<JavaRuntimeIndex>(R"({"linux":{},"mac-os":{"jre":[)" + bad_date + "]}}"),
                 json::Error);
    EXPECT_THROW(json::from_text<JavaRuntimeManifest>(R"({"files":{"bin/java":{"downloads":{}}}})"), json::Error);
}

}  // namespace
}  // namespace wrenfold::game::downloader::manifest
