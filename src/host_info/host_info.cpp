#include "host_info/host_info.hpp"

#include <fstream>
#include <sstream>

#include "platform/sysinfo/memory.hpp"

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

// The value of a os-release line: quotes removed, backslash escapes undone.
std::string unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        const char q = v.front();
        v = v.substr(1, v.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
            out += v[i];
        }
        return out;
    }
    return std::string(v);
}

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
    OsRelease out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || line.starts_with('#')) continue;
        const auto key = line.substr(0, eq);
        if (key == "NAME")
            out.name = unquote(line.substr(eq + 1));
        else if (key == "VERSION_ID")
            out.version = unquote(line.substr(eq + 1));
    }
    return out;
}

OsRelease read_os_release() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::stringstream ss;
        ss << in.rdbuf();
        return parse_os_release(ss.str());
    }
    return {};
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
                                main::build_facts::kBuildTime};
#else
    static const BuildInfo info{"00000000", false, compiler_build_time()};
#endif
    return info;
}

const std::string& get_build_time() {
    return get_build_info().build_time;
}

}  // namespace wrenfold::host_info
