#pragma once

#include <cstdint>

namespace wrenfold::sysinfo {

// The machine's total physical memory in bytes, read afresh on each call;
// 0 when it cannot be read.
std::uint64_t total_memory_bytes();

}  // namespace wrenfold::sysinfo
