/*
 * Text helpers that mostly take a view and return a new string, while trim and split return views
 * into their argument, so the caller must keep that text alive. Two separate UTF-8 readers live
 * here: utf8_sequence checks strictly and serves is_valid_utf8 and lossy_utf8, on which quoted and
 * display build, while decode_utf8_at yields code points for is_blank. The functions share no
 * mutable state of their own; last_os_error reads the calling thread's errno.
 */
#include "platform/text.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace wrenfold::text {

std::string os_error(int code) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not live in buf.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, code);
}

std::string os_error(const std::error_code& ec) {
    // On POSIX both categories number their errors as errno does, so the value can go through
    // strerror_r. Other categories have numbering of their own, so only their message is used.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error(ec.value());
    return ec.message();
}

std::string last_os_error() {
    // The value of errno is copied into the argument before any formatting runs. Callers need to
    // get here before another library call overwrites it.
    return os_error(errno);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        // With no separator left, `at` is npos and substr takes the whole remainder, which is
        // pushed before returning. A text with n separators thus gives n + 1 pieces: "a:" gives
        // "a" and "".
        const auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

namespace {

// The UTF-8 sequence that starts at s[i]: its length and whether it is valid.
// An invalid one is a maximal subpart: the longest start of a valid sequence
// that is there (a lead byte and the continuation bytes that fit it), or one
// byte when not even that.
struct Sequence {
    // At least 1 even when invalid, so loops that advance by it always make progress.
    std::size_t length;
    bool valid;
};

Sequence utf8_sequence(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {1, true};
    std::size_t len;
    // Bounds for the second byte. The raised lower bounds after 0xE0 and 0xF0 refuse overlong
    // forms, and the lowered upper bound after 0xF4 stops at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, 0xC0 and 0xC1 (which could only start overlong forms) and
        // leads above 0xF4 stand alone as one bad byte.
        return {1, false};
    }
    for (std::size_t k = 1; k < len; ++k) {
        // The k bytes before this point did fit, so they form the subpart: "\xE2\x82" at the end
        // of the text fails at k = 2 and returns length 2.
        if (i + k >= s.size()) return {k, false};
        const auto b = static_cast<unsigned char>(s[i + k]);
        // Only the second byte has a narrower range.
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {k, false};
    }
    return {len, true};
}

// Where the ASCII run that starts at `i` ends, 32 bytes at a time through
// long runs (large bodies are mostly ASCII), then eight.
std::size_t skip_ascii(std::string_view s, std::size_t i) {
    while (i + 32 <= s.size()) {
        std::uint64_t words[4];
        // memcpy because the text may start at any address, where reading it through a uint64_t
        // pointer would be undefined.
        std::memcpy(words, s.data() + i, sizeof words);
        // The mask picks the top bit of each byte, which ASCII never sets. On a hit `i` stays at
        // the start of the block, and the narrower loops below find the exact byte.
        if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) break;
        i += 32;
    }
    while (i + 8 <= s.size()) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ull) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = skip_ascii(s, 0); i < s.size(); i = skip_ascii(s, i)) {
        const auto seq = utf8_sequence(s, i);
        if (!seq.valid) return false;
        i += seq.length;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    // Only a first estimate: a single bad byte grows into the three bytes of U+FFFD.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto seq = utf8_sequence(s, i);
        if (seq.valid)
            out.append(s.substr(i, seq.length));
        else
            out += "\xEF\xBF\xBD";
        i += seq.length;
    }
    return out;
}

std::string quoted(std::string_view s) {
    // Repaired first, so that the result is valid UTF-8 whatever bytes came in.
    const std::string valid = lossy_utf8(s);
    std::string out;
    out.reserve(valid.size() + 2);
    out += '"';
    for (const char c : valid) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                else
                    out += c;
        }
    }
    out += '"';
    return out;
}

std::string quoted(const std::filesystem::path& p) {
    // The explicit view selects the other overload; a plain std::string converts to a view and to
    // a path alike, and the call would be ambiguous.
    return quoted(std::string_view(p.native()));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

std::string path_segment(std::string_view text) {
    // Dots are unreserved, so percent_encode would leave these two as they are. Longer runs such
    // as "..." have no special meaning in a path and pass through.
    if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
    return percent_encode(text);
}

std::string percent_encode(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text, so a "%" among the last two bytes is copied
        // literally.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, a slash. The result is not scanned again: "%252F"
                // becomes "%2F".
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string display(const std::filesystem::path& p) {
    return lossy_utf8(p.native());
}

// Needs i < s.size(). The lead byte gives the length and the top bits, and each continuation byte
// adds six more: E3 80 80 starts with 3, then 0xC0, then 0x3000.
std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t c = 0;
    if (b < 0x80) return {b, 1};
    if ((b & 0xE0) == 0xC0) {
        len = 2;
        c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3;
        c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4;
        c = b & 0x07;
    } else {
        return {0, 0};
    }
    if (i + len > s.size()) return {0, 0};
    for (std::size_t k = 1; k < len; ++k) {
        const auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) return {0, 0};
        c = (c << 6) | (cb & 0x3F);
    }
    return {c, len};
}

bool is_unicode_whitespace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The run of typographic spaces; U+200B just after it, the zero-width space, does not
            // count.
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_blank(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto [c, len] = decode_utf8_at(s, i);
        // A length of 0 has to end the loop here, since `i` would otherwise never move.
        if (len == 0 || !is_unicode_whitespace(c)) return false;
        i += len;
    }
    return true;
}

// Six bits go into each continuation byte and the rest into the lead: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string duration_text(std::chrono::nanoseconds d) {
    // Negative durations are shown as "0ns".
    const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
    const auto form = [](std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
        std::string out = std::to_string(whole);
        if (fraction != 0) {
            // Padding to the unit's full width keeps the leading zeros: 1,050,000 ns has the
            // fraction 50,000, padded to "050000" and trimmed to "05", giving "1.05ms".
            std::string f = fmt::format("{:0{}}", fraction, digits);
            while (!f.empty() && f.back() == '0') f.pop_back();
            out += '.';
            out += f;
        }
        out += unit;
        return out;
    };
    // Nothing is rounded, so a value just under a unit stays below it: 999,999,999 ns is
    // "999.999999ms".
    if (total >= 1'000'000'000) return form(total / 1'000'000'000, total % 1'000'000'000, 9, "s");
    if (total >= 1'000'000) return form(total / 1'000'000, total % 1'000'000, 6, "ms");
    if (total >= 1'000) return form(total / 1'000, total % 1'000, 3, "\u00b5s");
    return form(total, 0, 0, "ns");
}

}  // namespace wrenfold::text
