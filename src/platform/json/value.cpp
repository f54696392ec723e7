#include "platform/json/value.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json/assembler.hpp"
#include "platform/json/stream.hpp"
#include "platform/json/writer.hpp"
#include "platform/text.hpp"

namespace wrenfold::json {

Value Value::boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.bool_ = b;
    return v;
}

Value Value::number(std::string text, bool integral) {
    Value v;
    v.kind_ = Kind::Number;
    v.text_ = std::move(text);
    v.bool_ = integral;
    return v;
}

Value Value::string(std::string s) {
    Value v;
    v.kind_ = Kind::String;
    v.text_ = std::move(s);
    return v;
}

Value Value::array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    return v;
}

Value Value::object(std::vector<Member> members) {
    Value v;
    v.kind_ = Kind::Object;
    v.members_ = std::move(members);
    return v;
}

const Value* Value::find(std::string_view key) const {
    const Value* found = nullptr;
    for (const auto& [k, v] : members_)
        if (k == key) found = &v;
    return found;
}

std::string Value::describe() const {
    switch (kind_) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return fmt::format("boolean `{}`", bool_ ? "true" : "false");
        case Kind::Number:
            return fmt::format("{} `{}`", bool_ ? "integer" : "floating point", text_);
        case Kind::String:
            return fmt::format("string {}", Writer::quote(text_));
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return "value";
}

namespace {

// What nlohmann's reader reports, as our message: its text without the
// "[json.exception.parse_error.101] " prefix, and where it stopped.
class ErrorSink : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::string error;
    std::size_t error_position = 0;

    bool binary(binary_t&) override {
        error = "binary values are not JSON";
        return false;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        // The text quotes what it read, which may be any bytes.
        error = text::lossy_utf8(ex.what());
        if (auto pos = error.find("] "); error.starts_with("[json.exception.") && pos != std::string::npos)
            error.erase(0, pos + 2);
        error_position = position;
        return false;
    }

  protected:
    // Deep documents would overflow the stack of the recursive readers.
    bool deeper(std::size_t depth) {
        if (depth < kMaxDepth) return true;
        error = fmt::format("recursion limit exceeded: more than {} nested values", kMaxDepth);
        return false;
    }
};

// Final, so that the reader's calls (a template on the handler type) are direct.
class TreeBuilder final : public ErrorSink {
  public:
    detail::Assembler tree;

    bool null() override { return put(Value()); }
    bool boolean(bool b) override { return put(Value::boolean(b)); }
    bool number_integer(number_integer_t n) override { return put(Value::number(std::to_string(n), true)); }
    bool number_unsigned(number_unsigned_t n) override { return put(Value::number(std::to_string(n), true)); }
    bool number_float(number_float_t, const string_t& text) override {
        // Integers too wide for 64 bits arrive here; their text has no fraction.
        const bool integral = text.find_first_of(".eE") == std::string::npos;
        return put(Value::number(text, integral));
    }
    // Strings and keys are copied, not moved: the reader's token buffer then
    // keeps its capacity, and each copy is one allocation of the exact size.
    bool string(string_t& s) override { return put(Value::string(std::string(s))); }
    bool start_object(std::size_t) override { return open(false); }
    bool key(string_t& k) override {
        tree.key(std::string(k));
        return true;
    }
    bool end_object() override {
        tree.end();
        return true;
    }
    bool start_array(std::size_t) override { return open(true); }
    bool end_array() override {
        tree.end();
        return true;
    }

  private:
    bool put(Value v) {
        tree.put(std::move(v));
        return true;
    }
    bool open(bool array) {
        if (!deeper(tree.depth())) return false;
        tree.begin(array);
        return true;
    }
};

// The same reading, keeping nothing but the depth.
class SyntaxCheck final : public ErrorSink {
  public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }

  private:
    bool open() {
        if (!deeper(depth_)) return false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    std::size_t depth_ = 0;
};

// Where the first NUL byte outside a string is, if there is one. Up to the
// reader's first error, its strings are where this scan sees them.
std::optional<std::size_t> nul_outside_strings(std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return std::nullopt;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '\0') {
            return i;
        }
    }
    return std::nullopt;
}

// Reads `text` with nlohmann's reader into `handler`; throws its error.
template <class Handler>
void read_with_nlohmann(std::string_view text, Handler& handler) {
    // nlohmann's reader takes a NUL outside a string for the end of the input
    // and would accept `{"a":1}` followed by NUL and anything. Read such a NUL
    // as the invalid character it is: another control character stands in
    // for it, and the message names it again.
    std::string substituted;
    const auto nul = nul_outside_strings(text);
    if (nul) {
        substituted.assign(text);
        substituted[*nul] = '\x01';
        text = substituted;
    }
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &handler,
                                              nlohmann::json::input_format_t::json, /*strict=*/true);
    if (ok) return;
    if (handler.error.empty()) throw Error("invalid JSON");
    if (nul && handler.error_position == *nul + 1)
        if (const auto at = handler.error.rfind("<U+0001>"); at != std::string::npos)
            handler.error.replace(at, 8, "<U+0000>");
    throw Error(std::move(handler.error));
}

}  // namespace

Value parse(std::string_view text) { return parse(text, Numbers::InRange); }

Value parse(std::string_view text, Numbers numbers) {
    // Our stream reader takes the documents nlohmann's reads; where it
    // refuses one, nlohmann's reader reads it again for its error text.
    // (Taking any magnitude, it refuses only what nlohmann's refuses too.)
    try {
        Stream stream(text, numbers);
        Value value = stream.value_after(stream.next());
        if (stream.next() == Stream::Token::End) return value;
    } catch (const Stream::Refused&) {
    }
    TreeBuilder builder;
    read_with_nlohmann(text, builder);
    return std::move(builder.tree.result);
}

void check(std::string_view text) {
    SyntaxCheck checker;
    read_with_nlohmann(text, checker);
}

std::string to_text(const Value& value) {
    Writer w;
    w.value(value);
    return w.take();
}

}  // namespace wrenfold::json
