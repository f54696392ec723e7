/*
 * Turns game version ids into numbers that can be compared. MinecraftVersion::make walks one
 * cursor through the id: read_number consumes each run of digits and moves the cursor past it, and
 * the character after the first number decides between a release and a weekly snapshot. Failures
 * carry the position where reading stopped and what was expected there. parse is the short form
 * for callers that need neither the unread tail nor the error.
 */
#include "game/downloader/manifest.hpp"

#include <limits>

namespace wrenfold::game::downloader::manifest {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

using ParseError = MinecraftVersion::ParseError;

// The run of digits at `pos` as an unsigned 32-bit number.
std::expected<std::uint32_t, ParseError> read_number(std::string_view text, std::size_t& pos) {
    const std::size_t start = pos;
    std::uint64_t value = 0;
    while (pos < text.size() && is_digit(text[pos])) {
        value = value * 10 + static_cast<unsigned>(text[pos] - '0');
        // Tested after each digit, so `value` enters the next round at no more than 4294967295 and
        // the 64-bit product cannot overflow. The error points at the start of the number, not at
        // the digit that went over.
        if (value > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(ParseError{start, "a number that fits 32 bits"});
        ++pos;
    }
    if (pos == start) return std::unexpected(ParseError{pos, "a digit"});
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::expected<std::pair<std::string_view, MinecraftVersion>, ParseError> MinecraftVersion::make(
    std::string_view id) {
    std::size_t pos = 0;
    const auto first = read_number(id, pos);
    if (!first) return std::unexpected(first.error());
    if (pos >= id.size() || (id[pos] != '.' && id[pos] != 'w'))
        return std::unexpected(ParseError{pos, "\".\" or \"w\""});
    const char separator = id[pos++];
    const auto second = read_number(id, pos);
    if (!second) return std::unexpected(second.error());
    if (separator == 'w') {
        if (pos >= id.size()) return std::unexpected(ParseError{pos, "a snapshot letter"});
        const char letter = id[pos++];
        // "23w14a" gives year 23, week 14, letter 'a' and an empty rest.
        return std::pair{id.substr(pos), MinecraftVersion{Weekly{*first, *second, letter}}};
    }
    // "1.8" ends here with patch 0 and so equals "1.8.0".
    if (pos == id.size()) return std::pair{id.substr(pos), MinecraftVersion{Release{*first, *second, 0}}};
    // "1.20-pre1" fails here at position 4, while "1.20.1-rc1" succeeds below with "-rc1" as the
    // rest.
    if (id[pos] != '.') return std::unexpected(ParseError{pos, "\".\""});
    ++pos;
    const auto third = read_number(id, pos);
    if (!third) return std::unexpected(third.error());
    return std::pair{id.substr(pos), MinecraftVersion{Release{*first, *second, *third}}};
}

std::optional<MinecraftVersion> MinecraftVersion::parse(std::string_view id) {
    auto parsed = make(id);
    // An unread tail is no failure: "1.20.1-rc1" gives 1.20.1.
    if (!parsed) return std::nullopt;
    return parsed->second;
}

std::partial_ordering MinecraftVersion::operator<=>(const MinecraftVersion& other) const {
    const auto* a = std::get_if<Release>(&value);
    const auto* b = std::get_if<Release>(&other.value);
    if (a && b) return std::tie(a->major, a->minor, a->patch) <=> std::tie(b->major, b->minor, b->patch);
    // With unordered, `<`, `>`, `<=` and `>=` are all false between a release and a snapshot.
    if (a || b) return std::partial_ordering::unordered;
    const auto& x = std::get<Weekly>(value);
    const auto& y = std::get<Weekly>(other.value);
    return std::tie(x.year, x.week, x.letter) <=> std::tie(y.year, y.week, y.letter);
}

std::string java_platform_key() {
    // The launcher is built for Linux only; the other keys of the index
    // ("mac-os", "windows-x64") are other builds' concern.
    return "linux";
}

}  // namespace wrenfold::game::downloader::manifest
