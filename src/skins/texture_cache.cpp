/*
 * Puts together the path of a cached texture; it neither creates folders nor looks at the disk.
 */
#include "skins/texture_cache.hpp"

#include <fmt/format.h>

#include "config/folders.hpp"

namespace wrenfold::skins {

std::filesystem::path texture_cache_path(std::string_view id, std::string_view kind) {
    return config::folders::FILE_UTIL->launcher_dir / "cache" / "textures" / fmt::format("{}_{}.png", id, kind);
}

}  // namespace wrenfold::skins
