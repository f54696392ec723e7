#include "platform/json/codec.hpp"

#include <charconv>

namespace wrenfold::json {

void invalid_type(const Value& found, std::string_view expected) {
    throw Error(fmt::format("invalid type: {}, expected {}", found.describe(), expected));
}

}  // namespace wrenfold::json

namespace wrenfold::json::detail {

bool parse_integer(std::string_view text, bool& negative, unsigned __int128& magnitude) {
    negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    if (text.empty()) return false;
    constexpr auto max = ~static_cast<unsigned __int128>(0);
    unsigned __int128 n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (n > (max - digit) / 10) return false;
        n = n * 10 + digit;
    }
    magnitude = n;
    return true;
}

std::string expected_variants(const std::string_view* names, std::size_t count) {
    if (count == 0) return "no variants";
    if (count == 1) return fmt::format("`{}`", names[0]);
    if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

}  // namespace wrenfold::json::detail

namespace wrenfold::json {

double Codec<double>::read(const Value& v) {
    if (!v.is_number()) invalid_type(v, "f64");
    double d = 0;
    const auto& t = v.number_text();
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec == std::errc::result_out_of_range)
        throw Error(fmt::format("invalid value: number `{}` is out of range, expected f64", t));
    if (ec != std::errc() || ptr != t.data() + t.size())
        throw Error(fmt::format("invalid value: number `{}`, expected f64", t));
    return d;
}

}  // namespace wrenfold::json
