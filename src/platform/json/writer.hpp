#pragma once

// The JSON writer under every record the launcher saves or answers with:
// compact output, checked UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

namespace wrenfold::json {

class Value;

// Compact JSON output: no whitespace, strings escaped as JSON requires and
// everything else, non-ASCII included, written as UTF-8.
class Writer {
  public:
    void null() {
        sep();
        out_ += "null";
    }
    void boolean(bool b) {
        sep();
        out_ += b ? "true" : "false";
    }
    void integer(std::int64_t n);
    void unsigned_integer(std::uint64_t n);
    void integer128(__int128 n);
    void unsigned128(unsigned __int128 n);
    void floating(double d);
    // Fails with a json::Error when `s` is not valid UTF-8.
    void string(std::string_view s);
    // The same for text known to be valid UTF-8 (the program's own names:
    // record fields, enum values), written without the check.
    void valid_string(std::string_view s) {
        sep();
        append_quoted(out_, s);
    }
    void raw_number(std::string_view text) {
        sep();
        out_ += text;
    }

    void begin_object() {
        sep();
        out_ += '{';
        first_ = true;
    }
    void key(std::string_view k);
    void valid_key(std::string_view k) {
        valid_string(k);
        out_ += ':';
        after_key_ = true;
    }
    void end_object() {
        out_ += '}';
        first_ = false;
    }
    void begin_array() {
        sep();
        out_ += '[';
        first_ = true;
    }
    void end_array() {
        out_ += ']';
        first_ = false;
    }

    void value(const Value& v);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

    // `s` as a JSON string literal; invalid UTF-8 shown as U+FFFD.
    static std::string quote(std::string_view s);

  private:
    void sep() {
        if (after_key_) {
            after_key_ = false;
        } else if (!first_) {
            out_ += ',';
        }
        first_ = false;
    }
    static void append_escaped(std::string& out, std::string_view s);
    static void append_quoted(std::string& out, std::string_view s) {
        out.reserve(out.size() + s.size() + 3);
        out += '"';
        append_escaped(out, s);
        out += '"';
    }

    std::string out_;
    bool first_ = true;
    bool after_key_ = false;
};

}  // namespace wrenfold::json
