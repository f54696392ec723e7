#include "platform/json/value.hpp"

#include <charconv>
#include <cmath>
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
// Final, so that the reader's calls (a template on the handler type) are direct.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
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
    // The fast reader's entries: the same values as the events above make.
    bool put_string(std::string s) { return put(Value::string(std::move(s))); }
    bool put_number(std::string text, bool integral) { return put(Value::number(std::move(text), integral)); }
    void put_key(std::string k) { members_.emplace_back(std::move(k), Value()); }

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

// A reader for the documents that nlohmann's reader accepts, giving the same
// tree; it gives up (false) at the first thing it does not take — any fault,
// a byte order mark, a NUL or other control character — and the document is
// then read again by nlohmann's reader, whose errors are the ones we report.
// Its strings are scanned in runs instead of one character at a time.
class FastReader {
  public:
    FastReader(std::string_view text, TreeBuilder& builder)
        : p_(text.data()), end_(text.data() + text.size()), b_(builder) {}

    bool read() {
    value:
        skip_space();
        if (p_ == end_) return false;
        switch (*p_) {
            case '{':
                ++p_;
                if (!b_.start_object(0)) return false;
                skip_space();
                if (p_ < end_ && *p_ == '}') {
                    ++p_;
                    b_.end_object();
                    goto after_value;
                }
                open_.push_back(false);
                goto key;
            case '[':
                ++p_;
                if (!b_.start_array(0)) return false;
                skip_space();
                if (p_ < end_ && *p_ == ']') {
                    ++p_;
                    b_.end_array();
                    goto after_value;
                }
                open_.push_back(true);
                goto value;
            case '"': {
                std::string s;
                if (!string(s)) return false;
                b_.put_string(std::move(s));
                goto after_value;
            }
            case 't':
                if (!literal("true")) return false;
                b_.boolean(true);
                goto after_value;
            case 'f':
                if (!literal("false")) return false;
                b_.boolean(false);
                goto after_value;
            case 'n':
                if (!literal("null")) return false;
                b_.null();
                goto after_value;
            default:
                if (!number()) return false;
                goto after_value;
        }
    key:
        skip_space();
        if (p_ == end_ || *p_ != '"') return false;
        {
            std::string k;
            if (!string(k)) return false;
            b_.put_key(std::move(k));
        }
        skip_space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        goto value;
    after_value:
        skip_space();
        if (open_.empty()) return p_ == end_;
        if (p_ == end_) return false;
        if (*p_ == ',') {
            ++p_;
            if (open_.back()) goto value;
            goto key;
        }
        if (*p_ == (open_.back() ? ']' : '}')) {
            ++p_;
            if (open_.back())
                b_.end_array();
            else
                b_.end_object();
            open_.pop_back();
            goto after_value;
        }
        return false;
    }

  private:
    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number() {
        const char* start = p_;
        if (p_ < end_ && *p_ == '-') ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && digit(*p_)) ++p_;
        } else {
            return false;
        }
        bool integral = true;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ < end_ && digit(*p_)) ++p_;
            integral = false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ < end_ && digit(*p_)) ++p_;
            integral = false;
        }
        std::string_view text(start, static_cast<std::size_t>(p_ - start));
        // nlohmann's reader gives an integer of 64 bits as its value, which
        // we write back as text: only "-0" comes back otherwise, as "0".
        // Wider integers and fractions keep the text as written.
        if (integral && text == "-0") text = "0";
        // nlohmann's reader refuses a number whose double is infinite (the
        // short integers it keeps as such); anything from_chars does not
        // read cleanly is left to it.
        if (!integral || text.size() > 18) {
            double d = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
            if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) return false;
        }
        b_.put_number(std::string(text), integral);
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // The four hex digits after "\\u" at p_, or -1.
    int code_unit() {
        if (end_ - p_ < 4) return -1;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex(p_[i]);
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        p_ += 4;
        return v;
    }
    // A string literal at p_ (on its opening quote), its contents decoded into `out`.
    bool string(std::string& out) {
        ++p_;
        const char* run = p_;
        bool ascii = true;
        bool escaped = false;
        while (p_ < end_ && *p_ != '"') {
            const auto c = static_cast<unsigned char>(*p_);
            if (c < 0x20) return false;
            if (c == '\\') {
                escaped = true;
                p_ += 2;
                continue;
            }
            if (c >= 0x80) ascii = false;
            ++p_;
        }
        if (p_ >= end_) return false;
        const std::string_view raw(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        // The escapes are ASCII: the raw bytes are valid UTF-8 when the contents are.
        if (!ascii && !text::is_valid_utf8(raw)) return false;
        if (!escaped) {
            out.assign(raw);
            return true;
        }
        out.reserve(raw.size());
        const char* const after = p_;
        const char* q = raw.data();
        const char* const stop = raw.data() + raw.size();
        while (q < stop) {
            const char* plain = q;
            while (q < stop && *q != '\\') ++q;
            out.append(plain, static_cast<std::size_t>(q - plain));
            if (q == stop) break;
            ++q;  // the backslash; an escape always has its next character here
            switch (*q++) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    p_ = q;
                    const int first = code_unit();
                    if (first < 0 || p_ > stop) return false;
                    char32_t c = static_cast<char32_t>(first);
                    if (first >= 0xDC00 && first <= 0xDFFF) return false;
                    if (first >= 0xD800 && first <= 0xDBFF) {
                        if (stop - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        const int second = code_unit();
                        if (second < 0xDC00 || second > 0xDFFF || p_ > stop) return false;
                        c = 0x10000 + ((c - 0xD800) << 10) + static_cast<char32_t>(second - 0xDC00);
                    }
                    q = p_;
                    text::append_utf8(out, c);
                    break;
                }
                default:
                    return false;
            }
        }
        p_ = after;
        return true;
    }

    const char* p_;
    const char* const end_;
    TreeBuilder& b_;
    std::vector<bool> open_;  // true for an array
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
    {
        TreeBuilder fast;
        if (FastReader(text, fast).read()) return std::move(fast.result);
    }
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
