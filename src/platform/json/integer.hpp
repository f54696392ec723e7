#pragma once

// Integers of any width up to 128 bits from a JSON number's source text
// (`Value::number_text`), read exactly: no pass through a double or a 64-bit
// integer.

#include <optional>
#include <string_view>

namespace wrenfold::json {

struct Integer {
    bool negative = false;
    unsigned __int128 magnitude = 0;
};

// The sign and magnitude of `text`: an optional "-" then decimal digits. None
// for any other text, and when the magnitude does not fit 128 bits.
std::optional<Integer> parse_integer(std::string_view text);

}  // namespace wrenfold::json
