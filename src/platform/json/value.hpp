#pragma once

// The parsed form of a JSON document for code that must keep what a decoder
// into records would drop: member order, duplicates, numbers as written.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/error.hpp"

namespace wrenfold::json {

// A parsed JSON document that keeps what a plain map would lose: object
// members in document order with duplicates, and each number's source text, so
// that integers of any width (up to 128 bits) and fractions stay apart.
class Value {
  public:
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
    using Member = std::pair<std::string, Value>;

    Value() = default;
    static Value null() { return Value(); }
    static Value boolean(bool b);
    // `text` is the number as written; `integral` is false when it has a
    // fraction or an exponent.
    static Value number(std::string text, bool integral);
    static Value string(std::string s);
    static Value array(std::vector<Value> items = {});
    static Value object(std::vector<Member> members = {});

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_number() const { return kind_ == Kind::Number; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }

    bool as_bool() const { return bool_; }
    bool is_integral() const { return kind_ == Kind::Number && bool_; }
    const std::string& number_text() const { return text_; }
    const std::string& as_string() const { return text_; }
    std::string& as_string() { return text_; }
    const std::vector<Value>& items() const { return items_; }
    std::vector<Value>& items() { return items_; }
    const std::vector<Member>& members() const { return members_; }
    std::vector<Member>& members() { return members_; }

    // The last member named `key`, or nullptr.
    const Value* find(std::string_view key) const;

    // How an unexpected value is described in error messages:
    // `null`, `boolean \`true\``, `integer \`5\``, `string "a"`, `sequence`, `map`.
    std::string describe() const;

    friend bool operator==(const Value&, const Value&) = default;

  private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;  // the boolean, or for numbers whether it is integral
    std::string text_;   // string contents, or a number's source text
    std::vector<Value> items_;
    std::vector<Member> members_;
};

// Parses one JSON document. Only whitespace may follow the value.
Value parse(std::string_view text);

// Compact text of a value (no whitespace), numbers as they were written.
std::string to_text(const Value& value);

}  // namespace wrenfold::json
