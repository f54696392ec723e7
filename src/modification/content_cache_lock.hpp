#pragma once

// The lock that the content writers outside the content listings (the
// modpack installer, co-op's download of a lobby's content) hold around their
// origin updates, so that a batch of them lands as one. The listings and the
// update operations never take it themselves.

#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "installation/mods.hpp"

namespace wrenfold::modification {

inline std::mutex CONTENT_CACHE_WRITE;

// Takes CONTENT_CACHE_WRITE and records each folder's updates.
void with_content_cache_lock(
    const std::vector<std::pair<std::filesystem::path, std::vector<installation::mods::ModCacheUpdate>>>& grouped);

}  // namespace wrenfold::modification
