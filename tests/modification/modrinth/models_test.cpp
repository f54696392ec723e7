/*
 * Checks which Modrinth answers the JSON records accept and what the app's own content records
 * look like when written. The read tests start from a well-formed answer, change one key in its
 * text and see whether parsing still succeeds, so each row pins one rule about missing, null or
 * out-of-range values. The write tests compare the text itself, because key order and explicit
 * nulls are part of the format.
 */
#include <string>

#include <gtest/gtest.h>

#include "modification/modrinth/categories.hpp"
#include "modification/modrinth/models.hpp"
#include "modification/model.hpp"
#include "support/modrinth/fake.hpp"

namespace wrenfold::modification::modrinth {
namespace {

using models::ModrinthDependencies;
using models::ModrinthLoader;
using models::ModrinthMod;
using models::ModrinthModVersionFile;
using models::ModrinthProjects;
using models::ModrinthProjectVersion;

// A hit with one key replaced (or removed when `value` is empty).
std::string hit_with(const std::string& key, const std::string& value) {
    auto text = testing::modrinth::hit_json({"P", "T", {}, {}, {}, std::nullopt, "i"});
    const std::string needle = "\"" + key + "\":";
    const auto at = text.find(needle);
    // An absent key is added just before the closing brace; asked to remove one that is absent,
    // the text comes back unchanged.
    if (at == std::string::npos)
        return value.empty() ? text : text.substr(0, text.size() - 1) + "," + needle + value + "}";
    auto end = at + needle.size();
    int depth = 0;
    bool in_string = false;
    // Finds where the old value ends: the first comma or closing bracket outside strings and at
    // depth 0. Commas inside a nested list or a quoted text must not end it early.
    for (; end < text.size(); ++end) {
        const char c = text[end];
        if (in_string) {
            // Skips the character after a backslash, so an escaped quote does not end the string.
            if (c == '\\') ++end;
            else if (c == '"') in_string = false;
        } else if (c == '"') in_string = true;
        else if (c == '[' || c == '{') ++depth;
        else if (c == ']' || c == '}') {
            if (depth == 0) break;
            --depth;
        } else if (c == ',' && depth == 0) break;
    }
    if (value.empty()) {
        // One comma goes with the removed key: the one before it or, for the first key, the one
        // after. Removing a from {"a":1,"b":2} gives {"b":2}, removing b gives {"a":1}.
        const auto from = text[at - 1] == ',' ? at - 1 : at;
        const auto to = text[end] == ',' && from == at ? end + 1 : end;
        return text.substr(0, from) + text.substr(to);
    }
    return text.substr(0, at) + needle + value + text.substr(end);
}

bool reads_hit(const std::string& hit) {
    try {
        json::from_text<ModrinthProjects>(R"({"hits":[)" + hit + R"(],"offset":0,"limit":1,"total_hits":1})");
        return true;
    } catch (const json::Error&) {
        return false;
    }
}

TEST(ModrinthRecords, SearchHitTable) {
    // 2147483648 is one more than a signed 32-bit number holds, so color and follows refuse it,
    // while downloads takes 5000000000. icon_url may be empty but not null, and an unknown key is
    // ignored.
    const struct {
        std::string key, value;
        bool reads;
    } cases[] = {
        {"color", "", true},          {"color", "null", true},         {"color", "2147483648", false},
        {"featured_gallery", "", true}, {"featured_gallery", "null", true},
        {"icon_url", "null", false},  {"icon_url", "\"\"", true},      {"follows", "2147483648", false},
        {"downloads", "5000000000", true}, {"downloads", "null", false}, {"gallery", "null", false},
        {"versions", "null", false},  {"title", "3", false},           {"slug", "", false},
        {"unknown_key", "{\"a\":[1]}", true},
    };
    for (const auto& c : cases) EXPECT_EQ(reads_hit(hit_with(c.key, c.value)), c.reads) << c.key << "=" << c.value;
    // A key given twice fails even with equal values.
    const auto hit = hit_with("title", "\"T\"");
    EXPECT_FALSE(reads_hit(hit.substr(0, hit.size() - 1) + R"(,"title":"T"})"));
    // One bad hit fails the answer.
    EXPECT_FALSE(reads_hit(hit + "," + hit_with("icon_url", "null")));
}

TEST(ModrinthRecords, VersionsFilesDependenciesAndLoaders) {
    const auto version = [](const std::string& replace_from, const std::string& replace_to) {
        auto text = testing::modrinth::version_json({.id = "v1", .files = {{"https://x/a.jar", "a.jar", true, 3, "s1", "s5"}}});
        // The text to replace must match the fixture's output exactly, key order included; if it
        // is not found, the version stays as it was.
        const auto at = text.find(replace_from);
        if (at != std::string::npos) text.replace(at, replace_from.size(), replace_to);
        return text;
    };
    const auto reads = [](const std::string& text) {
        try {
            json::from_text<std::vector<ModrinthProjectVersion>>("[" + text + "]");
            return true;
        } catch (const json::Error&) {
            return false;
        }
    };
    EXPECT_TRUE(reads(version("", "")));
    EXPECT_EQ(json::from_text<ModrinthProjectVersion>(version(R"("id":"v1",)", "")).id, std::nullopt);
    EXPECT_EQ(json::from_text<ModrinthProjectVersion>(version(R"("id":"v1")", R"("id":null)")).id, std::nullopt);
    EXPECT_FALSE(reads(version(R"("changelog":"")", R"("changelog":null)")));
    EXPECT_FALSE(reads(version(R"("dependencies":[],)", "")));
    EXPECT_FALSE(reads(version(R"("downloads":10)", R"("downloads":12.5)")));
    EXPECT_TRUE(reads(version(R"("file_type":null,)", "")));
    EXPECT_FALSE(reads(version(R"(,"primary":true)", "")));
    EXPECT_FALSE(reads(version(R"(,"size":3)", "")));
    EXPECT_FALSE(reads(version(R"("size":3)", R"("size":-1)")));

    // All four fields may be missing, so an empty object is a valid dependency.
    const auto dep = json::from_text<ModrinthDependencies>("{}");
    EXPECT_FALSE(dep.project_id || dep.version_id || dep.file_name || dep.dependency_type);

    EXPECT_NO_THROW(json::from_text<std::vector<ModrinthLoader>>(testing::modrinth::loader_tags_json()));
    EXPECT_THROW(json::from_text<std::vector<ModrinthLoader>>(R"([{"name":"x","supported_project_types":[]}])"),
                 json::Error);
}

TEST(ModrinthRecords, CategoryTagsWriteEveryKeyInByteOrder) {
    const auto tags = json::from_text<std::vector<categories::ModrinthCategory>>(
        R"([{"project_type":"mod","name":"magic","header":"categories"}])");
    // The keys come out sorted, whatever order they had in the input, and the icon that was not
    // given is written as null.
    EXPECT_EQ(json::to_text(tags), R"([{"header":"categories","icon":null,"name":"magic","project_type":"mod"}])");
}

TEST(ContentModel, OptionalsAreNullAndDependenciesNest) {
    model::Modification inner;
    inner.id = "in";
    inner.files.push_back({"f", std::nullopt, "f.jar", 3, {}, {}});
    model::Modification outer;
    outer.id = "out";
    outer.dependencies.push_back(inner);
    outer.dependencies.front().dependencies.push_back(inner);
    const std::string text = json::to_text(outer);
    EXPECT_NE(text.find(R"("featured_gallery":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("download_url":null,"file_name":"f.jar")"), std::string::npos);
    EXPECT_NE(text.find(R"("dependencies":[{"id":"in",)"), std::string::npos);
    // The search starts just past the first "id":"in", so the outer list cannot match again and
    // the hit has to be the second level of nesting.
    EXPECT_NE(text.find(R"("dependencies":[{"id":"in","name")", text.find(R"("id":"in")") + 1), std::string::npos);
    model::Category c{"Magic", "<svg/>", installation::model::ImageType::Svg};
    // Keys here follow the order of the fields, not byte order as in the tags: name comes before
    // icon.
    EXPECT_EQ(json::to_text(c), R"({"name":"Magic","icon":"<svg/>","icon_type":"Svg"})");
}

}  // namespace
}  // namespace wrenfold::modification::modrinth
