#include "host_info/host_info.hpp"

#include "platform/sysinfo/memory.hpp"
#include "platform/sysinfo/os.hpp"

// The build's configure step writes the revision, the uncommitted-changes
// flag and the build time; a build without it gets placeholders and the
// compiler's own date and time (local time).
#if __has_include("main/build_facts.hpp")
#include "main/build_facts.hpp"
#define WRENFOLD_HAVE_BUILD_FACTS 1
#else
#define WRENFOLD_HAVE_BUILD_FACTS 0
#endif

namespace wrenfold::host_info {

namespace {

#if !WRENFOLD_HAVE_BUILD_FACTS
// __DATE__ is "Mmm dd yyyy", __TIME__ "hh:mm:ss".
std::string compiler_build_time() {
    constexpr std::string_view date = __DATE__;
    constexpr std::string_view time = __TIME__;
    constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const auto month = months.find(date.substr(0, 3)) / 3 + 1;
    std::string day(date.substr(4, 2));
    if (day[0] == ' ') day[0] = '0';
    std::string out(date.substr(7, 4));
    out += '-';
    out += static_cast<char>('0' + month / 10);
    out += static_cast<char>('0' + month % 10);
    out += '-';
    out += day;
    out += ' ';
    out += time;
    return out;
}
#endif

}  // namespace

OsRelease parse_os_release(std::string_view text) {
    return sysinfo::parse_os_release(text);
}

OsRelease read_os_release() {
    return sysinfo::read_os_release();
}

std::vector<std::string> get_host_info() {
    auto os = read_os_release();
    return {std::move(os.name), std::move(os.version), "x86_64"};
}

std::uint64_t get_available_ram() {
    return sysinfo::total_memory_bytes() / 1'048'576;
}

const BuildInfo& get_build_info() {
#if WRENFOLD_HAVE_BUILD_FACTS
    static const BuildInfo info{main::build_facts::kCommit, main::build_facts::kDirty,
                                main::build_facts::kBuildTime, std::string(kVersion)};
#else
    static const BuildInfo info{"00000000", false, compiler_build_time(), std::string(kVersion)};
#endif
    return info;
}

const std::string& get_build_time() {
    return get_build_info().build_time;
}

}  // namespace wrenfold::host_info
