#pragma once

// The bytes a folder holds, links never followed: what a restore checks a
// snapshot's copies against, the saves' size the page shows before a
// snapshot takes them, and the size of an old store left to remove. (The
// storage page counts disk use its own way: config::common_storage.)

#include <cstdint>
#include <filesystem>

namespace wrenfold::paths {

// The total size in bytes of what lies under `dir`. A link counts by its own
// size and is never followed; whatever cannot be read counts 0. Never fails.
// Blocking: call it on the blocking pool.
std::uint64_t dir_size(const std::filesystem::path& dir);

}  // namespace wrenfold::paths
