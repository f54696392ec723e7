/*
 * Checks how launcher version ids, loader keys and component uids are turned into a game version
 * and a loader. Each test walks a table and prints the failing input, so a new form needs just a
 * new row. parse_version_id reports its parts independently: a row can have a loader without a
 * game version, and text that fits no known form comes back whole as the game version.
 */
#include <gtest/gtest.h>

#include "installation/import/loader_id.hpp"

namespace wrenfold::installation::import::loader_id {
namespace {

using Game = VersionIdInfo::Game;
using model::LoaderType;
using model::Modloader;

// One id and the four parts expected from it. game_version stays empty unless game is
// Game::Version.
struct IdCase {
    std::string_view id;
    Game game;
    std::string game_version;
    std::optional<Modloader> loader;
    std::optional<std::string> optifine;
};

TEST(LoaderId, VersionIdsOfOtherLaunchers) {
    // Stands for a loader whose version the id does not give, as in "Forge 1.12.2"; that differs
    // from a row having no loader.
    const std::optional<std::string> none;
    // NeoForge versions carry the game version in their first two numbers: 21.1.77 gives 1.21.1,
    // and 21.0.167 gives 1.21 because a zero is dropped. With just two numbers, as in 21.1, or a
    // part that is no number, as in 21.x.5, the loader is kept but the game version is left empty.
    const IdCase cases[] = {
        {"1.20.1", Game::Version, "1.20.1", {}, {}},
        {"latest-snapshot", Game::LatestSnapshot, "", {}, {}},
        {"latest-release", Game::LatestRelease, "", {}, {}},
        {"fabric-loader-0.15.11-1.20.4", Game::Version, "1.20.4", Modloader{LoaderType::Fabric, "0.15.11"}, {}},
        {"quilt-loader-0.26.0-1.21", Game::Version, "1.21", Modloader{LoaderType::Quilt, "0.26.0"}, {}},
        {"neoforge-21.1.77", Game::Version, "1.21.1", Modloader{LoaderType::NeoForge, "21.1.77"}, {}},
        {"neoforge-21.0.167", Game::Version, "1.21", Modloader{LoaderType::NeoForge, "21.0.167"}, {}},
        {"neoforge-20.4.80-beta", Game::Version, "1.20.4", Modloader{LoaderType::NeoForge, "20.4.80-beta"}, {}},
        {"neoforge-21.1", Game::None, "", Modloader{LoaderType::NeoForge, "21.1"}, {}},
        {"1.20.1-forge-47.2.0", Game::Version, "1.20.1", Modloader{LoaderType::Forge, "47.2.0"}, {}},
        {"1.12.2-forge1.12.2-14.23.5.2859", Game::Version, "1.12.2",
         Modloader{LoaderType::Forge, "1.12.2-14.23.5.2859"}, {}},
        {"1.7.10-Forge10.13.4.1614-1.7.10", Game::Version, "1.7.10",
         Modloader{LoaderType::Forge, "10.13.4.1614-1.7.10"}, {}},
        {"1.20.1-OptiFine_HD_U_I6", Game::Version, "1.20.1", {}, "HD_U_I6"},
        {"1.16.5-OptiFine-HD_U_G8", Game::Version, "1.16.5", {}, "HD_U_G8"},
        {"Forge 1.12.2", Game::Version, "1.12.2", Modloader{LoaderType::Forge, none}, {}},
        {"OptiFine 1.16.5", Game::Version, "1.16.5", {}, ""},
        {"ForgeOptiFine 1.12.2", Game::Version, "ForgeOptiFine 1.12.2", {}, {}},
        {"-forge-1.20", Game::Version, "-forge-1.20", {}, {}},
        // edges
        {"Latest-Release", Game::Version, "Latest-Release", {}, {}},
        {"  1.19.2 ", Game::Version, "1.19.2", {}, {}},
        {"", Game::None, "", {}, {}},
        {"   ", Game::None, "", {}, {}},
        {"quilt-loader-0.19.1", Game::None, "", Modloader{LoaderType::Quilt, "0.19.1"}, {}},
        // The rest splits at its last "-": a game version may hold none, a loader version may.
        {"fabric-loader-0.15.11-beta-1.20.4", Game::Version, "1.20.4",
         Modloader{LoaderType::Fabric, "0.15.11-beta"}, {}},
        {"neoforge-", Game::Version, "neoforge-", {}, {}},
        {"neoforge-+21.1.5", Game::Version, "1.21.1", Modloader{LoaderType::NeoForge, "+21.1.5"}, {}},
        {"neoforge-21.x.5", Game::None, "", Modloader{LoaderType::NeoForge, "21.x.5"}, {}},
        {"1.20.1-NeoForge-47.1.79", Game::Version, "1.20.1", Modloader{LoaderType::NeoForge, "47.1.79"}, {}},
        {"1.19.2-forge-", Game::Version, "1.19.2", Modloader{LoaderType::Forge, none}, {}},
        {"Fabric 1.20.1-pre1", Game::Version, "1.20.1-pre1", Modloader{LoaderType::Fabric, none}, {}},
        {"Fabric 1.20 beta", Game::Version, "Fabric 1.20 beta", {}, {}},
    };
    for (const auto& c : cases) {
        const auto info = parse_version_id(c.id);
        EXPECT_EQ(info.game, c.game) << c.id;
        EXPECT_EQ(info.game_version, c.game_version) << c.id;
        EXPECT_EQ(info.loader, c.loader) << c.id;
        // An empty string and no value are different results: "OptiFine 1.16.5" names OptiFine
        // without a version and gives "", while a plain "1.20.1" gives no value.
        EXPECT_EQ(info.optifine, c.optifine) << c.id;
    }
}

TEST(LoaderId, KeysAndUids) {
    const std::pair<std::string_view, std::optional<LoaderType>> keys[] = {
        {"forge", LoaderType::Forge},          {"NeoForge", LoaderType::NeoForge},
        {"fabric", LoaderType::Fabric},        {"Fabric-Loader", LoaderType::Fabric},
        {"quilt", LoaderType::Quilt},          {"QUILT-LOADER", LoaderType::Quilt},
        {"liteloader", std::nullopt},          {" forge", std::nullopt},
        {"optifine", std::nullopt},            {"", std::nullopt},
    };
    // Keys match in any letter case, but surrounding spaces are not trimmed, so " forge" finds
    // nothing.
    for (const auto& [key, want] : keys) EXPECT_EQ(loader_from_key(key), want) << key;

    const std::pair<std::string_view, std::optional<LoaderType>> uids[] = {
        {"net.minecraftforge", LoaderType::Forge},
        {"net.neoforged", LoaderType::NeoForge},
        {"net.fabricmc.fabric-loader", LoaderType::Fabric},
        {"org.quiltmc.quilt-loader", LoaderType::Quilt},
        {"net.minecraft", std::nullopt},
        {"com.mumfrey.liteloader", std::nullopt},
        {"Net.Minecraftforge", std::nullopt},
    };
    // Unlike keys, uids must match in exact case, and net.minecraft is the game itself, not a
    // loader.
    for (const auto& [uid, want] : uids) EXPECT_EQ(loader_from_uid(uid), want) << uid;
}

}  // namespace
}  // namespace wrenfold::installation::import::loader_id
