#include "platform/json/value.hpp"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json/writer.hpp"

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
    bool string(string_t& s) override { return put(Value::string(std::move(s))); }
    bool binary(binary_t&) override {
        error = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) override { return open(Value::object()); }
    bool key(string_t& k) override {
        stack_.back()->members().emplace_back(std::move(k), Value());
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
        if (auto pos = error.find("] "); error.starts_with("[json.exception.") && pos != std::string::npos)
            error.erase(0, pos + 2);
        return false;
    }

  private:
    Value* slot() {
        if (stack_.empty()) return &result;
        Value* top = stack_.back();
        if (top->is_array()) return &top->items().emplace_back();
        return &top->members().back().second;
    }
    bool put(Value v) {
        *slot() = std::move(v);
        return true;
    }
    bool open(Value container) {
        if (stack_.size() >= kMaxDepth) {
            error = fmt::format("recursion limit exceeded: more than {} nested values", kMaxDepth);
            return false;
        }
        Value* target = slot();
        *target = std::move(container);
        stack_.push_back(target);
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<Value*> stack_;
};

}  // namespace

Value parse(std::string_view text) {
    TreeBuilder builder;
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                              nlohmann::json::input_format_t::json, /*strict=*/true);
    if (!ok) throw Error(builder.error.empty() ? "invalid JSON" : builder.error);
    return std::move(builder.result);
}

std::string to_text(const Value& value) {
    Writer w;
    w.value(value);
    return w.take();
}

}  // namespace wrenfold::json
