#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "game/downloader/error.hpp"
#include "game/downloader/modloader/maven.hpp"
#include "game/downloader/modloader/optifine_downloader.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::game::downloader::modloader {
namespace {

namespace fs = std::filesystem;
using forge_downloader::util::maven_coord_to_path;
using forge_downloader::util::MavenPath;

TEST(MavenCoordinate, MapsGroupArtifactVersionAndClassifier) {
    struct Case {
        const char* coordinate;
        MavenPath expected;
    };
    const Case cases[] = {
        {"net.minecraftforge:forge:1.12.2-14.23.5.2859:universal",
         {"net/minecraftforge/forge/1.12.2-14.23.5.2859", "forge-1.12.2-14.23.5.2859-universal.jar"}},
        {"a.b:c:1:x:y", {"a/b/c/1", "c-1-x.jar"}},
        {"net.fabricmc:fabric-loader:0.15.11", {"net/fabricmc/fabric-loader/0.15.11", "fabric-loader-0.15.11.jar"}},
        {"g:a:1@zip", {"g/a/1@zip", "a-1@zip.jar"}},
        {"::", {"//", "-.jar"}},
    };
    for (const auto& c : cases) EXPECT_EQ(maven_coord_to_path(c.coordinate), c.expected) << c.coordinate;
}

TEST(MavenCoordinate, FewerThanThreePiecesFail) {
    for (const char* bad : {"", "a:b", "net.minecraftforge"}) {
        try {
            maven_coord_to_path(bad);
            ADD_FAILURE() << bad;
        } catch (const error::ClientDownloaderError& e) {
            EXPECT_EQ(e.kind(), error::ClientDownloaderError::Kind::UnknownError);
            EXPECT_EQ(e.text(), std::string("Invalid Maven coordinate: ") + bad);
        }
    }
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST(StaleOptifineJars, OnlyOptifineJarsOtherThanTheKeptOneGo) {
    wrenfold::testing::TempDir dir;
    for (const char* name : {"Optifine-1.20.1-HD_U-I6.jar", "Optifine-1.19-HD_U-H9.jar", "optifine-lower.jar",
                             "Optifine-.jar", "Optifine-x.zip", "sodium.jar"}) {
        std::ofstream(dir.path() / name) << "x";
    }
    runtime::testing::block_on(
        optifine_downloader::remove_stale_optifine_jars(dir.path(), std::string("Optifine-1.20.1-HD_U-I6.jar")));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"Optifine-1.20.1-HD_U-I6.jar", "optifine-lower.jar",
                                                           "Optifine-x.zip", "sodium.jar"}));

    runtime::testing::block_on(optifine_downloader::remove_stale_optifine_jars(dir.path(), std::nullopt));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"optifine-lower.jar", "Optifine-x.zip", "sodium.jar"}));
}

TEST(StaleOptifineJars, AMissingFolderIsLeftAlone) {
    wrenfold::testing::TempDir dir;
    runtime::testing::block_on(optifine_downloader::remove_stale_optifine_jars(dir.path() / "mods", std::nullopt));
    EXPECT_FALSE(fs::exists(dir.path() / "mods"));
}

}  // namespace
}  // namespace wrenfold::game::downloader::modloader
