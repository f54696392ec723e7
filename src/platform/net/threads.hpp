#pragma once

// How many transfer threads drive this process's downloads. Each thread has
// its own connections; a long download list is shared out over them, and
// the connections in flight come from the caller's parallelism whatever the
// count.

#include <cstddef>

namespace wrenfold::net {

// No process has more.
inline constexpr std::size_t kMostTransferThreads = 8;

// The count for a process that may use `processors` processors.
std::size_t transfer_threads_for(unsigned processors);

// This process's count: transfer_threads_for the processors it may use
// (sysinfo::usable_processors), fixed at its first download.
std::size_t transfer_threads();

// Fixes the count (1..kMostTransferThreads) for a benchmark that compares
// counts; has no effect once transfer_threads() has been asked.
void set_transfer_threads(std::size_t count);

}  // namespace wrenfold::net
