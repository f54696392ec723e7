// Modrinth app profiles and ATLauncher instances: the keys each reads, their
// fallbacks, and what makes a folder one of their instances.

#include <gtest/gtest.h>

#include "installation/import/atlauncher.hpp"
#include "installation/import/modrinth_app.hpp"
#include "installation/import/registry.hpp"
#include "import_fixture.hpp"
#include "platform/base64/base64.hpp"

namespace wrenfold::testing {
namespace {

namespace imp = installation::import;
using imp::common::ExternalModloader;

const imp::modrinth::ModrinthLayout MODRINTH;
const imp::atlauncher::AtLauncherLayout ATLAUNCHER;

std::string url(std::string_view type, std::string_view bytes) {
    return fmt::format("data:{};base64,{}", type, base64::encode(bytes));
}

class OtherLaunchers : public ImportTest {
  protected:
    std::optional<imp::common::ExternalInstance> modrinth(const std::string& folder, const std::string& profile) {
        const fs::path dir = tmp / "profiles" / folder;
        write_file(dir / "profile.json", profile);
        auto p = MODRINTH.parse(tmp.path(), dir);
        if (!p) return std::nullopt;
        EXPECT_EQ(p->game_dir, dir);
        return p->instance;
    }
    std::optional<imp::common::ExternalInstance> atl(const std::string& folder, const std::string& instance) {
        const fs::path dir = tmp / "instances" / folder;
        write_file(dir / "instance.json", instance);
        auto p = ATLAUNCHER.parse(tmp.path(), dir);
        if (!p) return std::nullopt;
        EXPECT_EQ(p->game_dir, dir);
        return p->instance;
    }
};

TEST_F(OtherLaunchers, FieldStrLooksAtTheTopLevelFirstThenMetadata) {
    const auto doc = json::parse(R"({"a":"top","b":null,"c":"","d":5,"metadata":{"a":"m","b":"m","e":"meta","f":""}})");
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"a", "top"}, {"b", std::nullopt}, {"c", std::nullopt}, {"d", std::nullopt},
        {"e", "meta"}, {"f", std::nullopt}, {"g", std::nullopt}};
    for (const auto& [key, want] : cases) EXPECT_EQ(imp::modrinth::field_str(doc, key), want) << key;
    EXPECT_EQ(imp::modrinth::field_str(json::parse(R"({"metadata":null})"), "a"), std::nullopt);
    EXPECT_EQ(imp::modrinth::field_str(json::parse("[1]"), "a"), std::nullopt);
}

TEST_F(OtherLaunchers, ModrinthProfiles) {
    struct Case {
        std::string profile;
        bool listed = true;
        std::string name = "p", version = "1.20.1";
        std::optional<ExternalModloader> loader;
        std::optional<std::string> java_args;
    };
    const Case cases[] = {
        {R"({"game_version":null,"metadata":{"game_version":"1.20.1"}})", false},
        {R"({"game_version":"","gameVersion":"1.19"})", true, "p", "1.19"},
        {R"({"metadata":{"game_version":"1.20.1","name":"Meta","loader":"forge","loader_version":"47.2"}})", true,
         "Meta", "1.20.1", ExternalModloader{"forge", "47.2"}},
        {R"({"game_version":"1.20.1","name":"","loader":"Fabric","loader_version":"","loaderVersion":"0.15"})", true,
         "p", "1.20.1", ExternalModloader{"fabric", "0.15"}},
        {R"({"game_version":"1.20.1","loader":"vanilla","loader_version":"1"})"},
        {R"({"game_version":"1.20.1","loader":null,"loader_type":"quilt"})", true, "p", "1.20.1",
         ExternalModloader{"quilt", ""}},
        {R"({"game_version":"1.20.1","java":{"extra_arguments":["-Xss2M",5,"-Da=b"]}})", true, "p", "1.20.1", {},
         "-Xss2M -Da=b"},
        {R"({"game_version":"1.20.1","java":{"extra_arguments":[]}})"},
        {R"({"game_version":"1.20.1","java":{"extra_arguments":[1,null]}})"},
        {R"({"game_version":"1.20.1","java":null,"metadata":{"java":{"extra_arguments":["-X"]}}})"},
        {R"({"game_version":"1.20.1","metadata":{"java":{"extra_arguments":["-X"]}}})", true, "p", "1.20.1", {},
         "-X"},
        {R"({"game_version":"1.20.1"} x)", false},
        {R"([])", false},
    };
    for (const auto& c : cases) {
        const auto got = modrinth("p", c.profile);
        ASSERT_EQ(got.has_value(), c.listed) << c.profile;
        if (!got) continue;
        EXPECT_EQ(got->id, "p");
        EXPECT_EQ(got->name, c.name) << c.profile;
        EXPECT_EQ(got->minecraft_version, c.version) << c.profile;
        EXPECT_EQ(got->modloader, c.loader) << c.profile;
        EXPECT_EQ(got->java_args, c.java_args) << c.profile;
        EXPECT_EQ(got->java_path, std::nullopt);
        EXPECT_EQ(got->max_memory, std::nullopt);
        EXPECT_EQ(got->total_played_time, 0u);
    }
}

TEST_F(OtherLaunchers, ModrinthIconsFallBackToIconPngThenTheFirstImage) {
    const fs::path dir = tmp / "profiles" / "i";
    write_file(dir / "art" / "own.webp", "own");
    write_file(tmp / "elsewhere.png", "absolute");
    EXPECT_EQ(modrinth("i", R"({"game_version":"1","icon_path":"art/own.webp"})")->icon_path, url("image/webp", "own"));
    EXPECT_EQ(modrinth("i", R"({"game_version":"1","metadata":{"icon_path":"art/own.webp"}})")->icon_path,
              url("image/webp", "own"));
    // In the user's own folders an absolute path stands for itself.
    EXPECT_EQ(modrinth("i", R"({"game_version":"1","icon_path":")" + (tmp / "elsewhere.png").string() + "\"}")
                  ->icon_path,
              url("image/png", "absolute"));
    write_file(dir / "b.jpg", "first");
    EXPECT_EQ(modrinth("i", R"({"game_version":"1","icon_path":"gone.png"})")->icon_path, url("image/jpeg", "first"));
    write_file(dir / "icon.png", "icon");
    EXPECT_EQ(modrinth("i", R"({"game_version":"1","icon_path":"gone.png"})")->icon_path, url("image/png", "icon"));
    // From an extracted archive a path out of the extraction folder is not read.
    write_file(dir / "profile.json", R"({"game_version":"1","icon_path":")" + (tmp / "elsewhere.png").string() + "\"}");
    EXPECT_EQ(MODRINTH.parse_extracted(dir, dir)->instance.icon_path, url("image/png", "icon"));
    write_file(dir / "profile.json", R"({"game_version":"1","icon_path":"../../elsewhere.png"})");
    EXPECT_EQ(MODRINTH.parse_extracted(dir, dir)->instance.icon_path, url("image/png", "icon"));
    write_file(dir / "profile.json", R"({"game_version":"1","icon_path":"art/own.webp"})");
    EXPECT_EQ(MODRINTH.parse_extracted(dir, dir)->instance.icon_path, url("image/webp", "own"));
}

TEST_F(OtherLaunchers, AtLauncherInstances) {
    struct Case {
        std::string instance;
        bool listed = true;
        std::string name = "a", version = "1.20.1";
        std::optional<ExternalModloader> loader;
    };
    const Case cases[] = {
        {R"({"id":"1.20.1"})"},
        {R"({"launcher":{"minecraftVersion":"","name":"Named"},"id":"1.20.1"})", true, "Named"},
        {R"({"launcher":{"minecraftVersion":"1.19.2","name":"","pack":"Pack"},"id":"1.20.1"})", true, "Pack", "1.19.2"},
        {R"({"launcher":{"name":"N"}})", false},
        {R"({"launcher":{"minecraftVersion":null},"id":""})", false},
        {R"({"launcher":{"loaderVersion":{"type":"NeoForge","version":"20.4.80"}},"id":"1.20.4"})", true, "a", "1.20.4",
         ExternalModloader{"neoforge", "20.4.80"}},
        {R"({"launcher":{"loaderVersion":{"type":"Fabric"}},"id":"1.20.1"})", true, "a", "1.20.1",
         ExternalModloader{"fabric", ""}},
        {R"({"launcher":{"loaderVersion":{"type":"LiteLoader","version":"1"}},"id":"1.20.1"})"},
        {R"({"launcher":{"loaderVersion":{"type":5,"version":"1"}},"id":"1.20.1"})"},
        {R"({"id":"1.20.1","timePlayed":100,"launcher":{"javaPath":"/j","maximumMemory":4096}})"},
        {"not json", false},
    };
    for (const auto& c : cases) {
        const auto got = atl("a", c.instance);
        ASSERT_EQ(got.has_value(), c.listed) << c.instance;
        if (!got) continue;
        EXPECT_EQ(got->name, c.name) << c.instance;
        EXPECT_EQ(got->minecraft_version, c.version) << c.instance;
        EXPECT_EQ(got->modloader, c.loader) << c.instance;
        EXPECT_EQ(got->java_path, std::nullopt);
        EXPECT_EQ(got->java_args, std::nullopt);
        EXPECT_EQ(got->max_memory, std::nullopt);
        EXPECT_EQ(got->total_played_time, 0u);
    }
    write_file(tmp / "instances" / "a" / "logo.png", "logo");
    EXPECT_EQ(atl("a", R"({"id":"1.20.1"})")->icon_path, url("image/png", "logo"));
}

TEST_F(OtherLaunchers, InstanceFoldersAndRoots) {
    const fs::path a = tmp / "at";
    write_file(a / "instance.json", "{}");
    EXPECT_TRUE(ATLAUNCHER.is_instance_dir(a));
    fs::create_directories(a / "mmc-pack.json");
    EXPECT_FALSE(ATLAUNCHER.is_instance_dir(a));
    fs::create_directories(tmp / "mr" / "profile.json");
    EXPECT_TRUE(MODRINTH.is_instance_dir(tmp / "mr"));

    const fs::path modrinth_root = data / "com.modrinth.theseus";
    write_file(modrinth_root / "profiles" / "one" / "profile.json", R"({"game_version":"1.20.1"})");
    write_file(modrinth_root / "profiles" / "two" / "profile.json", "{}");
    const fs::path atl_root = home / "atlauncher";
    write_file(atl_root / "instances" / "x" / "instance.json", R"({"id":"1.12.2"})");
    EXPECT_EQ(first_root(imp::registry::MODRINTH), modrinth_root);
    EXPECT_EQ(imp::registry::MODRINTH.count(modrinth_root), 2u);
    const auto listed = imp::registry::MODRINTH.list(modrinth_root);
    EXPECT_EQ(readable(listed).size(), 1u);
    EXPECT_EQ(unreadable_reasons(listed),
              (std::map<std::string, std::string>{{"two", "import.unreadable.noVersion|profile.json"}}));
    EXPECT_EQ(first_root(imp::registry::ATLAUNCHER), atl_root);
    EXPECT_EQ(imp::registry::ATLAUNCHER.list(atl_root).at(0).name, "x");
}

}  // namespace
}  // namespace wrenfold::testing
