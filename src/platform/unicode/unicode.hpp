#pragma once

// Unicode text rules, the one place the program asks them: full
// lower-casing (one code point may become several, as "İ" does), the
// Alphabetic and White_Space properties, the numeric categories, and trimming by White_Space.
// Input is UTF-8; an ill-formed sequence counts as U+FFFD.

#include <string>
#include <string_view>

namespace wrenfold::unicode {

// Full lower-casing without a locale's tailoring.
std::string to_lower(std::string_view utf8);

bool is_alphabetic(char32_t c);
// The general categories Nd, Nl and No (digits, letter-like and other numbers).
bool is_numeric(char32_t c);
bool is_white_space(char32_t c);

// `utf8` without the White_Space characters at either end.
std::string_view trim(std::string_view utf8);

}  // namespace wrenfold::unicode
