#include "installation/snapshot/dir_key.hpp"

#include <locale.h>
#include <wctype.h>

#include <fmt/format.h>

#include "platform/fnv.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::snapshot {

namespace {

// Unicode letters and digits, as the C library's UTF-8 tables classify them.
bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return utf8 && iswalnum_l(static_cast<wint_t>(c), utf8);
}

}  // namespace

std::string dir_key(std::string_view id) {
    std::string out;
    for (std::size_t i = 0; i < id.size();) {
        const auto [c, len] = text::decode_utf8_at(id, i);
        const bool keep = len > 0 && (is_alphanumeric(c) || c == ' ' || c == '(' || c == ')' || c == '-' || c == '_');
        if (keep)
            out.append(id.substr(i, len));
        else
            out += '_';
        i += len > 0 ? len : 1;
    }
    const auto first = out.find_first_not_of(' ');
    out = first == std::string::npos ? std::string() : out.substr(first, out.find_last_not_of(' ') - first + 1);
    return fmt::format("{}-{:08x}", out, hash::fnv1a32(id));
}

}  // namespace wrenfold::installation::snapshot
