#pragma once

// Quoting for the few places a command line is shown or handed to a shell,
// so that no path or argument is read as shell syntax.

#include <string>
#include <string_view>

namespace wrenfold::process {

// `word` as one word of a POSIX shell: in single quotes, each single quote
// inside written as '\''. Nothing in it is expanded.
inline std::string shell_quote(std::string_view word) {
    std::string out = "'";
    for (const char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

}  // namespace wrenfold::process
