#pragma once

// The machine's memory, from which the settings propose how much a game may
// take.

#include <cstdint>
#include <filesystem>

namespace wrenfold::sysinfo {

// The machine's total physical memory in bytes, read afresh on each call;
// 0 when it cannot be read.
std::uint64_t total_memory_bytes();

// The same from "<root>/proc/meminfo" (tests point `root` at a fake tree).
std::uint64_t total_memory_bytes(const std::filesystem::path& root);

}  // namespace wrenfold::sysinfo
