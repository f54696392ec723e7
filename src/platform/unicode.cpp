/*
 * Lower-cases UTF-8 text. ASCII is mapped byte by byte; anything else passes through an ICU UTF-16
 * string, lowered under the root locale so that the user's language cannot change the result, and
 * is converted back.
 */
#include "platform/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace wrenfold::unicode {

std::string to_lower(std::string_view utf8) {
    // Plain ASCII needs no trip through UTF-16.
    bool ascii = true;
    for (const char c : utf8) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        std::string out(utf8);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace wrenfold::unicode
