#pragma once

// The bytes a folder holds, links never followed: what a restore checks a
// snapshot's copies against, and the saves' size the page shows before a
// snapshot takes them.

#include <cstdint>
#include <filesystem>

namespace wrenfold::installation::snapshot {

// The total size in bytes of what lies under `dir`. A link counts by its own
// size and is never followed; whatever cannot be read counts 0. Never fails.
// Blocking: call it on the blocking pool.
std::uint64_t dir_size(const std::filesystem::path& dir);

}  // namespace wrenfold::installation::snapshot
