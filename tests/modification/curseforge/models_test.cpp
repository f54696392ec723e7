#include <string>

#include <gtest/gtest.h>

#include "modification/curseforge/categories.hpp"
#include "modification/curseforge/models.hpp"
#include "support/curseforge/fake.hpp"

namespace wrenfold::modification::curseforge {
namespace {

using categories::CfCategoriesResponse;
using models::CurseForgeFilesResponse;
using models::CurseForgeSearchResponse;

template <class T>
bool reads(const std::string& text) {
    try {
        json::from_text<T>(text);
        return true;
    } catch (const json::Error&) {
        return false;
    }
}

std::string search_of(const std::string& mod) {
    return R"({"data":[)" + mod + R"(],"pagination":{"index":0,"pageSize":1,"resultCount":1,"totalCount":1}})";
}

std::string files_of(const std::string& file) {
    return R"({"data":[)" + file + R"(],"pagination":{"index":0,"pageSize":1,"resultCount":1,"totalCount":1}})";
}

TEST(CurseForgeRecords, ProjectTable) {
    const std::string base = R"({"id":1,"name":"N","slug":"s","summary":"x","downloadCount":2,"thumbsUpCount":3,)"
                             R"("authors":[{"name":"a","id":4}],"categories":[],"dateModified":"d")";
    const struct {
        std::string rest;
        bool ok;
    } cases[] = {
        {R"(,"links":{}})", true},
        {R"(,"links":{"websiteUrl":null},"logo":null})", true},
        {R"(,"links":{},"logo":{},"screenshots":[{}]})", true},
        {R"(})", false},                                      // no links
        {R"(,"links":null})", false},                         // links is required, not optional
        {R"(,"links":{},"screenshots":null})", false},        // defaulted, not optional
        {R"(,"links":{},"unknown":{"deep":[1,2]}})", true},   // unknown keys are skipped
        {R"(,"links":{},"name":"again"})", false},            // a key twice
        {R"(,"links":{},"authors":[{"name":"b"}]})", false},  // the authors key twice, too
    };
    for (const auto& c : cases) EXPECT_EQ(reads<CurseForgeSearchResponse>(search_of(base + c.rest)), c.ok) << c.rest;

    const auto page = json::from_text<CurseForgeSearchResponse>(search_of(base + R"(,"links":{}})"));
    ASSERT_EQ(page.data.size(), 1u);
    EXPECT_FALSE(page.data[0].logo);
    EXPECT_TRUE(page.data[0].screenshots.empty());
    EXPECT_EQ(page.data[0].links.website_url, std::nullopt);
    // A pagination without "totalCount" fails the whole answer.
    EXPECT_FALSE(reads<CurseForgeSearchResponse>(
        R"({"data":[],"pagination":{"index":0,"pageSize":1,"resultCount":1}})"));
}

TEST(CurseForgeRecords, FileTable) {
    const struct {
        std::string file;
        bool ok;
    } cases[] = {
        {R"({"id":1,"fileName":"a.jar","fileLength":3,"releaseType":1,"gameVersions":[],"dependencies":[]})", true},
        {R"({"id":1,"fileName":"a.jar","downloadUrl":null,"displayName":null,"fileLength":3,"releaseType":1,)"
         R"("gameVersions":[],"dependencies":[{"modId":5,"relationType":3}]})",
         true},
        {R"({"id":1,"fileLength":3,"releaseType":1,"gameVersions":[],"dependencies":[]})", false},
        {R"({"id":1,"fileName":"a.jar","fileLength":-3,"releaseType":1,"gameVersions":[],"dependencies":[]})", false},
        {R"({"id":1,"fileName":"a.jar","fileLength":3.5,"releaseType":1,"gameVersions":[],"dependencies":[]})", false},
        {R"({"id":1,"fileName":"a.jar","fileLength":3,"releaseType":1,"gameVersions":[],)"
         R"("dependencies":[{"modId":5}]})",
         false},
        {R"({"id":1,"fileName":"a.jar","fileLength":3,"releaseType":1,"gameVersions":[]})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(reads<CurseForgeFilesResponse>(files_of(c.file)), c.ok) << c.file;

    const auto one = json::from_text<models::CurseForgeFileResponse>(
        R"({"data":)" + testing::curseforge::file_json({.id = 7, .file_name = "x.jar", .file_length = 9}) + "}");
    EXPECT_EQ(one.data.id, 7);
    EXPECT_EQ(one.data.download_url, std::nullopt);
    EXPECT_EQ(one.data.display_name, std::nullopt);
    EXPECT_EQ(one.data.file_length, 9u);
}

TEST(CurseForgeRecords, CategoryDefaultsAndRequiredKeys) {
    const auto list = json::from_text<CfCategoriesResponse>(testing::curseforge::categories_json());
    ASSERT_EQ(list.data.size(), 9u);
    const auto& loose = list.data.back();
    EXPECT_EQ(loose.slug, "loose");
    EXPECT_FALSE(loose.is_class);
    EXPECT_EQ(loose.class_id, 0);
    EXPECT_EQ(loose.parent_category_id, 0);

    const std::string base = R"({"id":1,"gameId":432,"name":"n","slug":"s","url":"u","iconUrl":"i","dateModified":"d")";
    EXPECT_TRUE(reads<CfCategoriesResponse>(R"({"data":[)" + base + R"(,"displayIndex":0}]})"));
    EXPECT_FALSE(reads<CfCategoriesResponse>(R"({"data":[)" + base + "}]}"));
    EXPECT_FALSE(reads<CfCategoriesResponse>(R"({"data":[)" + base + R"(,"displayIndex":0,"classId":null}]})"));
    std::string wide = base;
    wide.replace(wide.find(R"("id":1)"), 6, R"("id":2147483648)");
    EXPECT_FALSE(reads<CfCategoriesResponse>(R"({"data":[)" + wide + R"(,"displayIndex":0}]})"));
}

}  // namespace
}  // namespace wrenfold::modification::curseforge
