#pragma once

// UTF-16 to UTF-8 for the texts that arrive as UTF-16 (a log written that way,
// another launcher's files).

#include <string>
#include <string_view>

namespace wrenfold::text {

// Appends UTF-16 code units as UTF-8: a surrogate pair as one code point, an
// unpaired surrogate as U+FFFD.
void append_utf16(std::string& out, std::u16string_view units);

}  // namespace wrenfold::text
