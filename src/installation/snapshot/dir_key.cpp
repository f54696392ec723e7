#include "installation/snapshot/dir_key.hpp"

#include <locale.h>
#include <wctype.h>

#include <fmt/format.h>

#include "platform/fnv.hpp"

namespace wrenfold::installation::snapshot {

namespace {

// Unicode letters and digits, as the C library's UTF-8 tables classify them.
bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return utf8 && iswalnum_l(static_cast<wint_t>(c), utf8);
}

// The code point at `i` and its length; an invalid byte reads as one
// replacement character of length 1.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (cb & 0x3F);
    }
    return {c, len};
}

}  // namespace

std::string dir_key(std::string_view id) {
    std::string out;
    for (std::size_t i = 0; i < id.size();) {
        const auto [c, len] = decode(id, i);
        const bool keep = c != 0xFFFD && (is_alphanumeric(c) || c == ' ' || c == '(' || c == ')' || c == '-' || c == '_');
        if (keep)
            out.append(id.substr(i, len));
        else
            out += '_';
        i += len;
    }
    const auto first = out.find_first_not_of(' ');
    out = first == std::string::npos ? std::string() : out.substr(first, out.find_last_not_of(' ') - first + 1);
    return fmt::format("{}-{:08x}", out, hash::fnv1a32(id));
}

}  // namespace wrenfold::installation::snapshot
