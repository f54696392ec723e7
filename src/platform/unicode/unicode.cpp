#include "platform/unicode/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

namespace wrenfold::unicode {
namespace {

struct Range {
    char32_t first, last;
};
struct Lower {
    char32_t from, to;
};
struct LongerLower {
    char32_t from;
    const char32_t* to;
};

// Drawn from ICU at build time (make_tables.cc): the programs carry these few
// kilobytes rather than ICU's libraries and their 31 MB of data.
#include "unicode_tables.inc"

bool in(std::span<const Range> table, char32_t c) {
    const auto after = std::upper_bound(table.begin(), table.end(), c, [](char32_t v, const Range& r) { return v < r.first; });
    return after != table.begin() && c <= std::prev(after)->last;
}

constexpr std::int32_t kIllFormed = -1;
constexpr char32_t kReplacement = 0xFFFD;

// The code point at `s[i]`, `i` moved past it; kIllFormed for an ill-formed
// sequence, of which its longest well-formed start is taken (as ICU does, and
// as the Unicode standard advises).
std::int32_t next(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(s[at]); };
    const unsigned lead = byte(i++);
    if (lead < 0x80) return static_cast<std::int32_t>(lead);
    if (lead < 0xC2 || lead > 0xF4) return kIllFormed;
    const int more = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    // The second byte's range excludes overlong forms, surrogates and code
    // points past U+10FFFF.
    unsigned low = 0x80, high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    std::uint32_t c = lead & (0x7Fu >> (more + 1));
    for (int k = 0; k < more; ++k) {
        if (i == s.size() || byte(i) < low || byte(i) > high) return kIllFormed;
        c = (c << 6) | (byte(i++) & 0x3Fu);
        low = 0x80, high = 0xBF;
    }
    return static_cast<std::int32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Whether a cased letter comes next from `at` in the direction `step`, past
// case-ignorable ones: the context of a final sigma.
bool cased_letter_beside(const std::vector<char32_t>& text, std::size_t at, int step) {
    for (auto i = static_cast<std::ptrdiff_t>(at) + step; i >= 0 && i < static_cast<std::ptrdiff_t>(text.size()); i += step) {
        const char32_t c = text[static_cast<std::size_t>(i)];
        if (in(kCaseIgnorable, c)) continue;
        return in(kCased, c);
    }
    return false;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
    // ASCII needs no table; file names mostly are.
    bool ascii = true;
    for (unsigned char c : utf8) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    std::string out;
    if (ascii) {
        out.assign(utf8);
        for (auto& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    std::vector<char32_t> text;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::int32_t c = next(utf8, i);
        text.push_back(c == kIllFormed ? kReplacement : static_cast<char32_t>(c));
    }
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        // Sigma ends a word as ς: after a cased letter and before none.
        if (c == U'\u03A3' && cased_letter_beside(text, i, -1) && !cased_letter_beside(text, i, 1)) {
            append_utf8(out, U'\u03C2');
            continue;
        }
        const auto longer = std::find_if(std::begin(kLongerLower), std::end(kLongerLower),
                                         [c](const LongerLower& l) { return l.from == c; });
        if (longer != std::end(kLongerLower)) {
            for (const char32_t* d = longer->to; *d; ++d) append_utf8(out, *d);
            continue;
        }
        const auto lower = std::lower_bound(std::begin(kLower), std::end(kLower), c,
                                            [](const Lower& l, char32_t v) { return l.from < v; });
        append_utf8(out, lower != std::end(kLower) && lower->from == c ? lower->to : c);
    }
    return out;
}

bool is_alphabetic(char32_t c) { return in(kAlphabetic, c); }

bool is_numeric(char32_t c) { return in(kNumeric, c); }

bool is_white_space(char32_t c) { return in(kWhiteSpace, c); }

std::string_view trim(std::string_view utf8) {
    // White space is well-formed and starts where a code point does, so one
    // pass forward finds both ends.
    std::size_t begin = 0, end = 0;
    bool leading = true;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t at = i;
        const std::int32_t c = next(utf8, i);
        if (c != kIllFormed && is_white_space(static_cast<char32_t>(c))) continue;
        if (leading) begin = at, leading = false;
        end = i;
    }
    return leading ? utf8.substr(utf8.size()) : utf8.substr(begin, end - begin);
}

}  // namespace wrenfold::unicode
