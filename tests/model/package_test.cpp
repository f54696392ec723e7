/*
 * Checks how a coordinate splits at its colons into group, artifact, version and optional
 * classifier, and how those parts become a jar path under a base folder. One table sends accepted
 * texts through the parser and then the path builder; a second list holds texts the parser
 * refuses.
 */
#include "model/package.hpp"

#include <gtest/gtest.h>

namespace wrenfold::model::package {
namespace {

using Group = std::vector<std::string>;

TEST(PackageName, ParsesCoordinatesAndBuildsJarPaths) {
    struct Case {
        std::string coordinate;
        PackageName parsed;
        const char* jar;  // with the base "libs"
    };
    // The first three colons split and later ones stay in the classifier, as in "natives:x". A
    // trailing colon gives an empty classifier, not an absent one, so the jar name gains a dash:
    // "a-1.0-.jar" against "a-1.0.jar".
    const Case cases[] = {
        {"net.minecraftforge:forge:1.20.1-47.2.0:universal",
         {Group{"net", "minecraftforge"}, "forge", "1.20.1-47.2.0", "universal"},
         "libs/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-universal.jar"},
        {"g:a:1.0", {Group{"g"}, "a", "1.0", std::nullopt}, "libs/g/a/1.0/a-1.0.jar"},
        {"g:a:1.0:", {Group{"g"}, "a", "1.0", ""}, "libs/g/a/1.0/a-1.0-.jar"},
        {"g:a:1:natives:x", {Group{"g"}, "a", "1", "natives:x"}, "libs/g/a/1/a-1-natives:x.jar"},
        {"g:a:", {Group{"g"}, "a", "", std::nullopt}, "libs/g/a//a-.jar"},
        {":a:1", {Group{""}, "a", "1", std::nullopt}, "libs//a/1/a-1.jar"},
        {"a..b.:x:1", {Group{"a", "", "b", ""}, "x", "1", std::nullopt}, "libs/a//b//x/1/x-1.jar"},
        {"g:a:1.0@zip", {Group{"g"}, "a", "1.0@zip", std::nullopt}, "libs/g/a/1.0@zip/a-1.0@zip.jar"},
        {" g : a : 1 ", {Group{" g "}, " a ", " 1 ", std::nullopt}, "libs/ g / a / 1 / a - 1 .jar"},
        // Group, artifact and version parse as written; only the safe join
        // refuses the path when it climbs out.
        {"g:..:../x", {Group{"g"}, "..", "../x", std::nullopt}, "libs/g/../../x/..-../x.jar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coordinate);
        const auto parsed = parse_package_name(c.coordinate);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, c.parsed);
        EXPECT_EQ(parsed->to_maven_jar_path("libs"), c.jar);
    }
    // The joining slash is added even after an empty base, so the path starts at the root.
    EXPECT_EQ(parse_package_name("g:a:1")->to_maven_jar_path(""), "/g/a/1/a-1.jar");
}

TEST(PackageName, RejectsShortCoordinatesAndPathLikeClassifiers) {
    using namespace std::string_literals;
    // The s suffix keeps the full length, so the last text still holds its NUL and the "y" behind
    // it.
    for (const auto& text :
         {""s, "g"s, "g:a"s, ":"s, "g.a.b"s, "g:a:1:x/y"s, "g:a:1:..\\x"s, "g:a:1:x\0y"s}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_package_name(text));
    }
    EXPECT_EQ(parse_package_name("g:a:1:x/y").error().remainder, "x/y");
}

}  // namespace
}  // namespace wrenfold::model::package
