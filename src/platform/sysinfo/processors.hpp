#pragma once

// The machine's logical processors as the kernel lists them in
// "/proc/cpuinfo", and how many of them this process may use.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::sysinfo {

struct Processor {
    std::string vendor_id;           // "GenuineIntel", as written
    std::string brand;               // the "model name", as written
    std::uint64_t frequency_mhz = 0;  // the current clock, whole MHz
};

// One entry per logical processor, in the kernel's order.
std::vector<Processor> parse_cpuinfo(std::string_view text);

// parse_cpuinfo of "<root>/proc/cpuinfo"; empty when it cannot be read.
std::vector<Processor> processors(const std::filesystem::path& root = "/");

// The processors this process may use: `allowed` (those of its affinity
// mask) lowered to the tightest CPU quota of its cgroup v2 and the groups
// above it ("cpu.max": "200000 100000" is 2, "max 100000" no limit, a file of
// another form none), a part of a processor counting as one; at least 1. The cgroup is read
// under `root` ("<root>proc/self/cgroup", "<root>sys/fs/cgroup/...").
unsigned usable_processors(unsigned allowed, const std::filesystem::path& root);

// The same for this process as it runs: its own affinity mask and cgroup.
// Each call reads the mask and the cgroup files anew.
unsigned usable_processors();

}  // namespace wrenfold::sysinfo
