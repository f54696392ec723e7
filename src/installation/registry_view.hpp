#pragma once

// What the storage report needs of the installations (names and folders),
// without the registry's own header.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"

namespace wrenfold::installation {

// What the storage report needs of one installation.
struct InstallationPaths {
    std::string id;
    std::string name;
    std::optional<json::Value> icon;  // the icon record as stored
    std::string version;
    std::filesystem::path game_directory;
    std::filesystem::path launch_directory;
};

// The installations in registry order with their directories (one whose id
// cannot name a folder is left out); nothing while the registry is unset.
std::optional<std::vector<InstallationPaths>> installation_paths();

}  // namespace wrenfold::installation
