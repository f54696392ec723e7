#pragma once

// The machine's logical processors as the kernel lists them in
// "/proc/cpuinfo".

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

}  // namespace wrenfold::sysinfo
