#include "api/skin/skin.hpp"

#include <filesystem>
#include <system_error>

#include "util/file/file_util.hpp"

namespace wrenfold::api::skin {

namespace fs = std::filesystem;

void forget_cached_textures(const std::string& uuid, const std::optional<std::string>&) {
    // The name keys the skin lookup cache, which lives with the skin commands.
    const fs::path cache = util::file::FILE_UTIL->launcher_dir / "cache";
    const std::string prefix = uuid + "_";
    for (const char* folder : {"heads", "textures"}) {
        std::error_code ec;
        for (fs::directory_iterator it(cache / folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with(prefix)) {
                std::error_code ignored;
                fs::remove(it->path(), ignored);
            }
        }
    }
}

}  // namespace wrenfold::api::skin
