#include "platform/sysinfo/memory.hpp"

#include <cstdio>
#include <cstring>

namespace wrenfold::sysinfo {

std::uint64_t total_memory_bytes() {
    std::FILE* f = std::fopen("/proc/meminfo", "re");
    if (!f) return 0;
    char line[256];
    std::uint64_t kib = 0;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long v = 0;
        if (std::sscanf(line, "MemTotal: %llu kB", &v) == 1) {
            kib = v;
            break;
        }
    }
    std::fclose(f);
    return kib * 1024;
}

}  // namespace wrenfold::sysinfo
