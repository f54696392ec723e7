#include "platform/json/value.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

// Deep documents would overflow the stack of the recursive readers.
constexpr std::size_t kMaxDepth = 512;

// Builds the tree bottom-up: the values of the containers still open wait on
// two scratch stacks (one for array items, one for object members) and move
// into a vector of exactly their count when their container closes, so no
// container vector grows step by step.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
  public:
    Value result;
    std::string error;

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
    bool binary(binary_t&) override {
        error = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) override { return open(false); }
    bool key(string_t& k) override {
        members_.emplace_back(std::string(k), Value());
        return true;
    }
    bool end_object() override {
        const std::size_t mark = open_.back().mark;
        std::vector<Value::Member> members(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(mark)),
                                           std::make_move_iterator(members_.end()));
        members_.resize(mark);
        open_.pop_back();
        return put(Value::object(std::move(members)));
    }
    bool start_array(std::size_t) override { return open(true); }
    bool end_array() override {
        const std::size_t mark = open_.back().mark;
        std::vector<Value> items(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(mark)),
                                 std::make_move_iterator(items_.end()));
        items_.resize(mark);
        open_.pop_back();
        return put(Value::array(std::move(items)));
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        // The text quotes what it read, which may be any bytes.
        error = text::lossy_utf8(ex.what());
        // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
        if (auto pos = error.find("] "); error.starts_with("[json.exception.") && pos != std::string::npos)
            error.erase(0, pos + 2);
        error_position = position;
        return false;
    }
    std::size_t error_position = 0;

  private:
    struct Open {
        bool array;
        std::size_t mark;  // where its values start on their scratch stack
    };

    bool put(Value v) {
        if (open_.empty())
            result = std::move(v);
        else if (open_.back().array)
            items_.push_back(std::move(v));
        else
            members_.back().second = std::move(v);
        return true;
    }
    bool open(bool array) {
        if (open_.size() >= kMaxDepth) {
            error = fmt::format("recursion limit exceeded: more than {} nested values", kMaxDepth);
            return false;
        }
        open_.push_back({array, array ? items_.size() : members_.size()});
        return true;
    }

    std::vector<Open> open_;
    std::vector<Value> items_;
    std::vector<Value::Member> members_;
};

}  // namespace

namespace {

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

}  // namespace

Value parse(std::string_view text) {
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
    TreeBuilder builder;
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                              nlohmann::json::input_format_t::json, /*strict=*/true);
    if (!ok) {
        if (builder.error.empty()) throw Error("invalid JSON");
        if (nul && builder.error_position == *nul + 1)
            if (const auto at = builder.error.rfind("<U+0001>"); at != std::string::npos)
                builder.error.replace(at, 8, "<U+0000>");
        throw Error(std::move(builder.error));
    }
    return std::move(builder.result);
}

std::string to_text(const Value& value) {
    Writer w;
    w.value(value);
    return w.take();
}

}  // namespace wrenfold::json
