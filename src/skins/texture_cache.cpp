#include "skins/texture_cache.hpp"

#include <fmt/format.h>

#include "util/file/file_util.hpp"

namespace wrenfold::skins {

std::filesystem::path texture_cache_path(std::string_view id, std::string_view kind) {
    return util::file::FILE_UTIL->launcher_dir / "cache" / "textures" / fmt::format("{}_{}.png", id, kind);
}

}  // namespace wrenfold::skins
