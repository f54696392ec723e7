#pragma once

// The machine a download benchmark ran as: the transfer threads the launcher
// used, the processors the run could use (its affinity mask and CPU quota,
// which scripts/bench.sh --cores sets) and what get_nprocs told every program
// of it (bench/nprocs.c). A runner the benchmark starts inherits all three.

#include <sys/sysinfo.h>

#include <fmt/format.h>

#include "platform/net/threads.hpp"
#include "platform/sysinfo/processors.hpp"

namespace wrenfold::bench {

inline void print_machine() {
    fmt::print("transfer threads {} (this run may use {} processors; get_nprocs says {})\n",
               net::transfer_threads(), sysinfo::usable_processors(), get_nprocs());
}

}  // namespace wrenfold::bench
