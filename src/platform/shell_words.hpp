#pragma once

// Splitting a line into words the way a POSIX shell does, without expansions:
// what users type as extra program arguments.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::shell_words {

// The words of `line`: blanks (space, tab, newline) separate words; single
// quotes keep everything literally; double quotes keep everything but a
// backslash before $ ` " \ or a newline; a backslash outside quotes keeps the
// next character (a backslash-newline joins lines); "#" at the start of a
// word comments out the rest of the line. Nothing for an unclosed quote or a
// trailing backslash.
std::optional<std::vector<std::string>> split(std::string_view line);

}  // namespace wrenfold::shell_words
