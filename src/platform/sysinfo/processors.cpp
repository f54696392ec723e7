#include "platform/sysinfo/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <thread>

#include "platform/paths/read_bounded.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/text_lines.hpp"

namespace wrenfold::sysinfo {

namespace {

std::string_view trim_blanks(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// The unsigned decimal at the front of `s`, taken off it.
std::optional<std::uint64_t> take_number(std::string_view& s) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end == s.data()) return std::nullopt;
    s.remove_prefix(static_cast<std::size_t>(end - s.data()));
    return v;
}

// The cgroup v2 hierarchy: the whole of /sys/fs/cgroup, or its "unified"
// part where the controllers are still mounted the older way beside it.
std::filesystem::path unified_hierarchy(const std::filesystem::path& root) {
    const auto full = root / "sys/fs/cgroup";
    std::error_code ec;
    if (std::filesystem::exists(full / "cgroup.controllers", ec)) return full;
    return full / "unified";
}

// The processors a "cpu.max" gives ("50000 100000": half of one); nothing
// when it sets no limit or is not of that form.
std::optional<double> parse_cpu_max(std::string_view text) {
    text = trim_blanks(text.substr(0, text.find('\n')));
    const auto quota = take_number(text);
    if (!quota || !text.starts_with(' ')) return std::nullopt;
    text.remove_prefix(1);
    const auto period = take_number(text);
    if (!period || *period == 0 || *quota == 0 || !text.empty()) return std::nullopt;
    return static_cast<double>(*quota) / static_cast<double>(*period);
}

}  // namespace

unsigned usable_processors(unsigned allowed, const std::filesystem::path& root) {
    unsigned usable = std::max(1u, allowed);
    // The kernel writes a few hundred bytes here; the limit is for a file that is not what it should be.
    const auto groups = paths::try_read_file(root / "proc/self/cgroup", 64 * 1024);
    if (!groups) return usable;
    std::string_view rest(*groups);
    std::optional<std::string_view> own;
    while (!rest.empty()) {
        const auto line = text::take_line(rest);
        if (line.starts_with("0::/")) own = line.substr(4);
    }
    if (!own || own->find("..") != std::string_view::npos) return usable;
    // The group and each above it up to the hierarchy's top: a quota set on
    // a parent (a container's, a user slice's) holds for all below it.
    const auto top = unified_hierarchy(root).lexically_normal();
    auto group = (top / std::filesystem::path(*own)).lexically_normal();
    if (!group.has_filename()) group = group.parent_path();
    for (int depth = 0; depth < 64; ++depth) {
        if (const auto text = paths::try_read_file(group / "cpu.max", 4096))
            if (const auto cpus = parse_cpu_max(*text))
                usable = std::min(usable, static_cast<unsigned>(std::max(1.0, std::ceil(*cpus))));
        if (group == top || !group.has_relative_path()) break;
        group = group.parent_path();
    }
    return usable;
}

unsigned usable_processors() {
    unsigned allowed = 0;
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) allowed = static_cast<unsigned>(CPU_COUNT(&mask));
    if (allowed == 0) allowed = std::thread::hardware_concurrency();
    return usable_processors(allowed, "/");
}

std::vector<Processor> parse_cpuinfo(std::string_view text) {
    std::vector<Processor> out;
    while (!text.empty()) {
        const auto line = text::take_line(text);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto key = trim_blanks(line.substr(0, colon));
        // The value keeps its own spacing: brands carry trailing blanks on
        // some machines and callers decide what to trim.
        auto value = line.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
        if (key == "processor") {
            out.emplace_back();
            continue;
        }
        if (out.empty()) continue;
        auto& p = out.back();
        if (key == "vendor_id")
            p.vendor_id = std::string(value);
        else if (key == "model name")
            p.brand = std::string(value);
        else if (key == "cpu MHz") {
            const auto digits = trim_blanks(value);
            std::uint64_t mhz = 0;
            std::from_chars(digits.data(), digits.data() + digits.size(), mhz);
            p.frequency_mhz = mhz;
        }
    }
    return out;
}

std::vector<Processor> processors(const std::filesystem::path& root) {
    const auto text = paths::try_read_file(root / "proc/cpuinfo");
    if (!text) return {};
    return parse_cpuinfo(*text);
}

}  // namespace wrenfold::sysinfo
