#include "modification/content_cache_lock.hpp"

namespace wrenfold::modification {

void with_content_cache_lock(
    const std::vector<std::pair<std::filesystem::path, std::vector<installation::mods::ModCacheUpdate>>>& grouped) {
    std::lock_guard lock(CONTENT_CACHE_WRITE);
    for (const auto& [mods_dir, updates] : grouped) installation::mods::update_mod_cache_many(mods_dir, updates);
}

}  // namespace wrenfold::modification
