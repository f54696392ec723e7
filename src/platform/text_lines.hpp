#pragma once

// Walking a text line by line without copying it.

#include <string_view>

namespace wrenfold::text {

// Takes the next line off the front of `rest`: the text up to the first
// "\n" (dropped), or all of it; `rest` keeps what follows.
inline std::string_view take_line(std::string_view& rest) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    return line;
}

}  // namespace wrenfold::text
