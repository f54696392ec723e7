#include "platform/sysinfo/processors.hpp"

#include <charconv>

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

}  // namespace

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
