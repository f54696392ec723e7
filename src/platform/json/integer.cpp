/*
 * Builds an integer's sign and 128-bit magnitude digit by digit, stopping at the first fault.
 */
#include "platform/json/integer.hpp"

namespace wrenfold::json {

std::optional<Integer> parse_integer(std::string_view text) {
    Integer out;
    out.negative = text.starts_with('-');
    if (out.negative) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    constexpr auto max = ~static_cast<unsigned __int128>(0);
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tested before multiplying, which could wrap: were the limit 255, a magnitude of 25 would
        // take a 5 (25 <= 25) but not a 6 (25 > 24).
        if (out.magnitude > (max - digit) / 10) return std::nullopt;
        out.magnitude = out.magnitude * 10 + digit;
    }
    return out;
}

}  // namespace wrenfold::json
