#pragma once

// The text helpers every room uses: errno texts, UTF-8 checks and repair,
// hexadecimal and URL encoding, ASCII case and trimming, display forms.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace wrenfold::text {

// "<system message> (os error N)", the form every message that carries an
// operating-system error ends with.
std::string os_error(int code);
std::string os_error(const std::error_code& ec);

// The text of errno as it is now.
std::string last_os_error();

// A string enclosed in double quotes with quotes, backslashes and control
// characters backslash-escaped (the debug form of paths in log messages).
std::string quoted(std::string_view s);
std::string quoted(const std::filesystem::path& p);

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD, one for
// each maximal subpart of an ill-formed sequence (as the Unicode standard and
// browsers do): "\xE2\x82" (a cut-off "€") is one U+FFFD, "\xC0\x80" two.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of one code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);
bool is_valid_utf8(std::string_view bytes);

// The code point that starts at `s[i]` and its length in bytes; length 0 for a
// byte that starts no well-formed sequence.
std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view s, std::size_t i);

// The value of a hexadecimal digit (either case), or -1.
int hex_value(char c);

// Each byte as two lower-case hexadecimal digits.
std::string hex(std::string_view bytes);

// Every byte outside the unreserved set of URIs (ASCII letters and digits,
// "-", ".", "_", "~") as "%XX" with upper-case digits.
std::string percent_encode(std::string_view bytes);

// `text` as one URL path segment: percent_encode, and "." and ".." escaped
// too, so that no value can climb to another path.
std::string path_segment(std::string_view text);

// "%XX" (either case) as the byte it denotes; every other byte, including a
// "%" not followed by two hexadecimal digits, kept as it is.
std::string percent_decode(std::string_view text);

// Whether a code point has the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// True when nothing but Unicode white space remains after trimming both
// ends (the empty text too). Invalid UTF-8 counts as something.
bool is_blank(std::string_view s);

// ASCII case-insensitive equality (header names, schemes, keys).
bool iequals(std::string_view a, std::string_view b);

// A-Z as a-z; every other byte as it is (names, schemes, file endings).
std::string ascii_lower(std::string_view s);

// One of the six ASCII white-space characters: space, \t, \n, \v, \f, \r.
constexpr bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `s` without ASCII white space (is_space) at either end.
std::string_view trim(std::string_view s);

// Every piece of `s` between the separators, empty ones too: "a::b" is
// {"a", "", "b"}, "" is {""}. The pieces point into `s`.
std::vector<std::string_view> split(std::string_view s, char sep);

// The display form of a path: its bytes as UTF-8, invalid sequences as U+FFFD.
std::string display(const std::filesystem::path& p);

// A duration in the largest unit that fits (s, ms, µs, ns), fractional digits
// only where needed: "10s", "1.5s", "250ms".
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace wrenfold::text
