#pragma once

// Unicode text operations on UTF-8, through ICU. Safe from any thread.

#include <string>
#include <string_view>

namespace wrenfold::unicode {

// Full lower-case mapping (a character may become several), locale
// independent; invalid UTF-8 sequences become U+FFFD.
std::string to_lower(std::string_view utf8);

}  // namespace wrenfold::unicode
