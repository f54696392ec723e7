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
    if (n == 0) return "0";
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
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    out_ += s;
}

void Writer::string(std::string_view s) {
    if (!text::is_valid_utf8(s)) throw Error("invalid UTF-8 in a string value");
    sep();
    out_ += '"';
    append_escaped(out_, s);
    out_ += '"';
}

void Writer::key(std::string_view k) {
    string(k);
    out_ += ':';
    after_key_ = true;
}

void Writer::append_escaped(std::string& out, std::string_view s) {
    for (const char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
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
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(c));
                else
                    out += c;
        }
    }
}

std::string Writer::quote(std::string_view s) {
    std::string out = "\"";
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
