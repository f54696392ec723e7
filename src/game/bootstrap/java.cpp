/*
 * Takes the quoted version out of a Java runtime's output and reduces it to a major number; an
 * empty string or 0 means none was recognised.
 */
#include "game/bootstrap/java.hpp"

namespace wrenfold::game::bootstrap::java {

std::string query_java_version(std::string_view output) {
    constexpr std::string_view marker = "version \"";
    const auto start = output.find(marker);
    if (start == std::string_view::npos) return {};
    const auto from = start + marker.size();
    const auto end = output.find('"', from);
    if (end == std::string_view::npos) return {};
    return std::string(output.substr(from, end - from));
}

std::uint8_t get_java_version(std::string_view version) {
    std::size_t digits = 0;
    unsigned value = 0;
    bool fits = true;
    while (digits < version.size() && version[digits] >= '0' && version[digits] <= '9') {
        value = value * 10 + static_cast<unsigned>(version[digits] - '0');
        // Pinning at 256 keeps a long run of digits from overflowing, and `fits` stays false.
        if (value > 255) fits = false, value = 256;
        ++digits;
    }
    // "17.0.2" returns 17 here; "1.8.0" yields 1, so it falls to the searches below and gives 8.
    if (digits > 0 && fits && value > 1) return static_cast<std::uint8_t>(value);
    if (version.find("1.8") != std::string_view::npos) return 8;
    if (version.find("1.7") != std::string_view::npos) return 7;
    return 0;
}

}  // namespace wrenfold::game::bootstrap::java
