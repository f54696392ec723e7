#pragma once

// Mod loaders as other launchers name them: a short key ("fabric"), a
// component uid ("net.fabricmc.fabric-loader"), or only inside a version id
// ("1.20.1-forge-47.2.0"). Pure functions on text.

#include <optional>
#include <string>
#include <string_view>

#include "installation/model.hpp"

namespace wrenfold::installation::import::loader_id {

using model::LoaderType;

// "forge", "neoforge", "fabric", "fabric-loader", "quilt", "quilt-loader" in
// any case (full Unicode lower-casing, no trimming).
std::optional<LoaderType> loader_from_key(std::string_view key);

// The four loaders' component uids, compared exactly.
std::optional<LoaderType> loader_from_uid(std::string_view uid);

// What a version id stands for.
struct VersionIdInfo {
    enum class Game { None, Version, LatestRelease, LatestSnapshot };
    Game game = Game::None;
    std::string game_version;  // set for Game::Version
    // The OptiFine edition; present but empty when the id names no edition.
    std::optional<std::string> optifine;
    // The loader and its version (unset when the id names none).
    std::optional<model::Modloader> loader;

    bool operator==(const VersionIdInfo&) const = default;
};

VersionIdInfo parse_version_id(std::string_view id);

}  // namespace wrenfold::installation::import::loader_id
