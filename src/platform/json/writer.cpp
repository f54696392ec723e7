/*
 * Builds JSON text in one growing string, placing commas with two flags rather than a stack of
 * open containers. Before a value is written, sep() adds a comma unless the value comes first in
 * its container or follows a key. string() checks UTF-8 and then escapes through a table built at
 * compile time. value() walks a Value tree through these same calls. Callers must pair begin and
 * end calls themselves, since nesting is not checked.
 */
#include "platform/json/writer.hpp"

#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "platform/json/error.hpp"
#include "platform/json/value.hpp"
#include "platform/text.hpp"

namespace wrenfold::json {

namespace {

template <class U>
std::string u128_text(U n) {
    // The loop below writes no digits for zero and would return an empty string.
    if (n == 0) return "0";
    // The largest value, 2^128 - 1, has 39 digits, so 40 bytes suffice. Digits fill the buffer
    // from its end: 120 stores '0', '2', '1', leaving p on the '1'.
    char buf[40];
    char* p = buf + sizeof buf;
    while (n != 0) {
        *--p = static_cast<char>('0' + static_cast<int>(n % 10));
        n /= 10;
    }
    return std::string(p, buf + sizeof buf);
}

}  // namespace

void Writer::integer(std::int64_t n) {
    sep();
    fmt::format_to(std::back_inserter(out_), "{}", n);
}

void Writer::unsigned_integer(std::uint64_t n) {
    sep();
    fmt::format_to(std::back_inserter(out_), "{}", n);
}

void Writer::integer128(__int128 n) {
    sep();
    if (n < 0) {
        out_ += '-';
        // Negate in unsigned arithmetic so that the minimum value works too.
        out_ += u128_text(static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(n));
    } else {
        out_ += u128_text(static_cast<unsigned __int128>(n));
    }
}

void Writer::unsigned128(unsigned __int128 n) {
    sep();
    out_ += u128_text(n);
}

void Writer::floating(double d) {
    sep();
    if (!std::isfinite(d)) {
        // JSON has no infinities or NaN.
        out_ += "null";
        return;
    }
    // Shortest text that reads back to the same double; keep a fraction so
    // that it reads back as a floating-point number.
    std::string s = fmt::format("{}", d);
    // 3.0 formats as "3" and becomes "3.0", while 1e+30 already has an exponent and stays as it
    // is.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    out_ += s;
}

void Writer::string(std::string_view s) {
    if (!text::is_valid_utf8(s)) throw Error("invalid UTF-8 in a string value");
    valid_string(s);
}

void Writer::key(std::string_view k) {
    string(k);
    out_ += ':';
    // Set only after string(), whose sep() writes the comma between members and clears this flag.
    // The next value's sep() then omits its comma.
    after_key_ = true;
}

namespace {

// The escape of each byte that needs one; empty for bytes written as they are.
struct EscapeTable {
    char text[256][7] = {};
    constexpr EscapeTable() {
        constexpr char hex[] = "0123456789abcdef";
        for (int c = 0; c < 0x20; ++c) {
            const char e[7] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15], 0};
            for (int i = 0; i < 7; ++i) text[c][i] = e[i];
        }
        const auto set = [this](unsigned char c, char e) {
            text[c][0] = '\\';
            text[c][1] = e;
            text[c][2] = 0;
        };
        set('"', '"');
        set('\\', '\\');
        set('\b', 'b');
        set('\f', 'f');
        set('\n', 'n');
        set('\r', 'r');
        set('\t', 't');
    }
};
constexpr EscapeTable kEscapes;

}  // namespace

void Writer::append_escaped(std::string& out, std::string_view s) {
    // Runs of bytes that need no escape go in with one append each.
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
        const char* run = p;
        while (p < end && kEscapes.text[static_cast<unsigned char>(*p)][0] == 0) ++p;
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        out += kEscapes.text[static_cast<unsigned char>(*p)];
        ++p;
    }
}

std::string Writer::quote(std::string_view s) {
    std::string out = "\"";
    // Bad bytes are replaced, where string() would throw, so error messages can quote malformed
    // input.
    append_escaped(out, text::lossy_utf8(s));
    out += '"';
    return out;
}

void Writer::value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            null();
            break;
        case Value::Kind::Bool:
            boolean(v.as_bool());
            break;
        case Value::Kind::Number:
            raw_number(v.number_text());
            break;
        case Value::Kind::String:
            string(v.as_string());
            break;
        case Value::Kind::Array:
            begin_array();
            // Recurses once per nesting level, so stack use grows with the tree's depth.
            for (const auto& item : v.items()) value(item);
            end_array();
            break;
        case Value::Kind::Object:
            begin_object();
            for (const auto& [k, item] : v.members()) {
                key(k);
                value(item);
            }
            end_object();
            break;
    }
}

}  // namespace wrenfold::json
