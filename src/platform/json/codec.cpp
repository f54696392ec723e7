/*
 * Holds the non-template half of the codecs: the wrong-type error, integer splitting, the variant
 * list for messages and the reading of doubles. The header's templates call into it, and bad
 * values leave as Error, except that parse_integer reports failure by returning false.
 */
#include "platform/json/codec.hpp"

#include <charconv>

#include "platform/json/integer.hpp"

namespace wrenfold::json {

void invalid_type(const Value& found, std::string_view expected) {
    throw Error(fmt::format("invalid type: {}, expected {}", found.describe(), expected));
}

}  // namespace wrenfold::json

namespace wrenfold::json::detail {

// On failure magnitude stays as the caller set it, while negative still follows a leading minus.
bool parse_integer(std::string_view text, bool& negative, unsigned __int128& magnitude) {
    const auto n = json::parse_integer(text);
    negative = n ? n->negative : text.starts_with('-');
    if (n) magnitude = n->magnitude;
    return n.has_value();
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
    // from_chars stops at the first character it cannot use, so without the ptr test a valid
    // prefix would pass for the whole number.
    if (ec != std::errc() || ptr != t.data() + t.size())
        throw Error(fmt::format("invalid value: number `{}`, expected f64", t));
    return d;
}

}  // namespace wrenfold::json
