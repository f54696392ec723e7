/*
 * Finds the MemTotal line of the meminfo text and converts its figure from KiB to bytes.
 */
#include "platform/sysinfo/memory.hpp"

#include <cstdio>
#include <string_view>

#include "platform/paths/read_file.hpp"
#include "platform/text_lines.hpp"

namespace wrenfold::sysinfo {

std::uint64_t total_memory_bytes() {
    return total_memory_bytes("/");
}

std::uint64_t total_memory_bytes(const std::filesystem::path& root) {
    const auto text = paths::try_read_file(root / "proc/meminfo");
    if (!text) return 0;
    std::string_view rest(*text);
    while (!rest.empty()) {
        // sscanf needs a terminated string, which a view into the text is not.
        const std::string line(text::take_line(rest));
        unsigned long long kib = 0;
        // A figure of 2048 becomes 2097152 bytes.
        if (std::sscanf(line.c_str(), "MemTotal: %llu kB", &kib) == 1) return static_cast<std::uint64_t>(kib) * 1024;
    }
    return 0;
}

}  // namespace wrenfold::sysinfo
