#pragma once

// Where the texture cache keeps a player's downloaded skin and cape.

#include <filesystem>
#include <string_view>

namespace wrenfold::skins {

// "<launcher_dir>/cache/textures/<id>_<kind>.png"; `kind` is "skin" or
// "cape". The caller checks that `id` is a plain identifier
// (api::skin::is_plain_identifier) before it uses the path.
std::filesystem::path texture_cache_path(std::string_view id, std::string_view kind);

}  // namespace wrenfold::skins
