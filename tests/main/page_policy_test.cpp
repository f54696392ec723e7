#include "main/page_policy.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/origins.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::main {
namespace {

namespace origins = config::origins;

// The img-src directive's sources.
std::string image_sources(const std::string& policy) {
    const auto start = policy.find("img-src ");
    if (start == std::string::npos) return {};
    return policy.substr(start + 8, policy.find(';', start) - start - 8);
}

TEST(PagePolicy, ShowsPicturesFromTheProvidersImageHostsOfTheOriginsTable) {
    origins::reset();
    const auto images = image_sources(page_content_security_policy());
    EXPECT_EQ(images, "'self' data: http://127.0.0.1:* https://cdn.modrinth.com https://media.forgecdn.net "
                      "https://edge.forgecdn.net");

    // A test's stand-in takes the host's place; an origin that would end the
    // directive never reaches the policy.
    origins::replace("modrinth_cdn", "http://127.0.0.2:8123");
    origins::replace("curseforge_media", "https://a.example; script-src *");
    origins::replace("curseforge_cdn", std::nullopt);
    const auto policy = page_content_security_policy();
    EXPECT_EQ(image_sources(policy), "'self' data: http://127.0.0.1:* http://127.0.0.2:8123");
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos);
    EXPECT_EQ(policy.find("script-src *"), std::string::npos);
    origins::reset();
}

TEST(PagePolicy, ShowsWorldPicturesOnlyFromSavesFoldersInsideAnAbsoluteGameDirectory) {
    namespace fs = std::filesystem;
    const testing::TempDir dir{"world-pictures"};
    const auto record = [](std::string id, std::optional<std::string> game_dir) {
        installation::model::Installation i;
        i.id = std::move(id);
        i.game_directory = std::move(game_dir);
        return i;
    };
    fs::create_directories(dir / "plain" / "saves");
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(dir / "linked");
    fs::create_directory_symlink(dir / "elsewhere", dir / "linked" / "saves");
    fs::create_directory_symlink(dir / "plain", dir / "chosen-link");
    fs::create_directories(dir / "no-saves");

    const auto folders = world_picture_folders({
        record("a/b", std::nullopt),  // no folder of its own, and no folder name
        record("empty", std::string()),
        record("relative", std::string("plain")),
        record("dotted", (dir / "no-saves" / ".." / "plain").string()),
        record("plain", (dir / "plain").string()),
        record("link out", (dir / "linked").string()),
        record("no saves", (dir / "no-saves").string()),
        record("chosen link", (dir / "chosen-link").string()),
    });
    // The dotted and the linked game directory were what the player chose;
    // a saves folder leading out of its game directory was not.
    const auto plain = fs::canonical(dir / "plain" / "saves");
    EXPECT_EQ(folders, (std::vector<fs::path>{plain, plain, plain}));
}

}  // namespace
}  // namespace wrenfold::main
