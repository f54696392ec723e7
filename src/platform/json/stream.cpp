/*
 * Splits a JSON document into tokens, one per call of next(), which picks its step from state_,
 * the stack of open containers and the bytes between p_ and end_. A text is read in place, while a
 * source is read through buffer_, which fill() tops up and may move. A key, string or number
 * leaves its contents in text_, where the next such token overwrites them. value_after(),
 * skip_after() and survey() are loops over next(), so they move the same position forward and
 * apply the same checks.
 */
#include "platform/json/stream.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/json/assembler.hpp"
#include "platform/text.hpp"

namespace wrenfold::json {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool digit(char c) { return c >= '0' && c <= '9'; }

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at `p` (before `stop`), or -1.
int code_unit(const char* p, const char* stop) {
    // Checked first, so the loop stays inside the string's contents. The digits are then taken
    // high to low: "00e9" gives 0, 0, 14, 233.
    if (stop - p < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hex(p[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Whether a number from_chars finds out of range is one too small for a
// double (which the tree reader takes, as 0 or a subnormal), not too large.
bool underflows(std::string_view text) {
    std::size_t i = text.starts_with('-') ? 1 : 0;
    long magnitude = 0;  // the decimal position of the first significant digit
    bool significant = false;
    for (; i < text.size() && digit(text[i]); ++i)
        if (significant || text[i] != '0') {
            significant = true;
            ++magnitude;
        }
    if (i < text.size() && text[i] == '.')
        for (++i; i < text.size() && digit(text[i]); ++i) {
            // Later fraction digits do not move the position of the first significant one, while
            // each zero before it lowers it: 123.4 gives 3, 0.001 gives -2.
            if (significant) continue;
            if (text[i] != '0')
                significant = true;
            else
                --magnitude;
        }
    if (!significant) return true;
    long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        const bool negative = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
        // The cap keeps an exponent of many digits from overflowing: 2^40 times ten plus a digit
        // still fits.
        for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), 1L << 40);
        if (negative) exponent = -exponent;
    }
    // The sign is enough, since the caller asks only about numbers far outside a double's range:
    // 1e400 gives 1 + 400, while 0.001e-400 gives -2 - 400.
    return magnitude + exponent < 0;
}

}  // namespace

// The text is not copied, so it must outlive the Stream. at_end_ starts true, which makes fill()
// give false at once and leave buffer_ and source_ alone.
Stream::Stream(std::string_view text, Numbers numbers)
    : p_(text.data()), end_(text.data() + text.size()), at_end_(true), numbers_(numbers) {
    if (std::string_view(p_, static_cast<std::size_t>(end_ - p_)).starts_with(kBom)) p_ += kBom.size();
}

Stream::Stream(Source source) : source_(std::move(source)) {
    buffer_.reserve(kChunk);
    p_ = end_ = buffer_.data();
    // This already calls the source. A document shorter than the mark makes have() false, but its
    // bytes stay to be read.
    if (have(kBom.size()) && std::string_view(p_, kBom.size()) == kBom) p_ += kBom.size();
}

void Stream::refuse(const char* what) { throw Refused(what); }

bool Stream::fill() {
    if (at_end_) return false;
    const std::size_t keep = static_cast<std::size_t>(end_ - p_);
    // A token longer than a chunk doubles the room, so a long one is moved
    // only a few times.
    const std::size_t room = std::max(kChunk, keep);
    // The unread bytes move to the front before the resize, which may reallocate and leave p_
    // dangling until it is set again below. Callers must therefore hold offsets from p_, not
    // pointers, across a fill().
    if (keep != 0) std::memmove(buffer_.data(), p_, keep);
    buffer_.resize(keep + room);
    std::size_t got = 0;
    // A source may give fewer bytes than asked for, so it is asked again until the room is full or
    // it gives 0.
    while (got < room) {
        const std::size_t n = source_(buffer_.data() + keep + got, room - got);
        if (n == 0) {
            at_end_ = true;
            break;
        }
        got += n;
    }
    buffer_.resize(keep + got);
    p_ = buffer_.data();
    end_ = p_ + buffer_.size();
    return got != 0;
}

bool Stream::have(std::size_t n) {
    while (static_cast<std::size_t>(end_ - p_) < n)
        if (!fill()) return false;
    return true;
}

void Stream::skip_space() {
    for (;;) {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
        // Coming back with p_ == end_ means the input is over, not just the chunk, so callers can
        // test for the end with that alone.
        if (p_ < end_ || !fill()) return;
    }
}

Stream::Token Stream::next() {
    switch (state_) {
        case State::Value:
            return value();
        case State::FirstKey:
            skip_space();
            // An object may close without a key only right after its opening brace. After a comma,
            // after() goes straight to key(), so {"a":1,} is refused.
            if (p_ < end_ && *p_ == '}') {
                ++p_;
                open_.pop_back();
                state_ = State::After;
                return Token::EndObject;
            }
            return key();
        case State::Key:
            return key();
        case State::FirstItem:
            skip_space();
            if (p_ < end_ && *p_ == ']') {
                ++p_;
                open_.pop_back();
                state_ = State::After;
                return Token::EndArray;
            }
            return value();
        case State::After:
            return after();
        case State::Done:
            return Token::End;
    }
    refuse("bad state");
}

Stream::Token Stream::after() {
    skip_space();
    // With no container open the one top-level value is complete, and only white space may follow.
    if (open_.empty()) {
        if (p_ != end_) refuse("text after the document");
        state_ = State::Done;
        return Token::End;
    }
    if (p_ == end_) refuse("unexpected end");
    if (*p_ == ',') {
        ++p_;
        if (open_.back()) return value();
        return key();
    }
    // The innermost container decides which bracket closes it, so [1} is refused. state_ is
    // already After and stays so, since the closed container is itself a finished value of its
    // parent.
    if (*p_ == (open_.back() ? ']' : '}')) {
        ++p_;
        const bool array = open_.back();
        open_.pop_back();
        return array ? Token::EndArray : Token::EndObject;
    }
    refuse("expected a comma or the end of a container");
}

void Stream::open(bool array) {
    // Tested before the push: 512 containers may be open at once, and a 513th is refused.
    if (open_.size() >= kMaxDepth) refuse("nested too deeply");
    open_.push_back(array);
}

Stream::Token Stream::key() {
    skip_space();
    if (p_ == end_ || *p_ != '"') refuse("expected a key");
    // The key stays in text_ while the space and colon are read, as fill() changes only buffer_.
    // The caller must take it before asking for the value's token, which may overwrite it.
    string();
    skip_space();
    if (p_ == end_ || *p_ != ':') refuse("expected a colon");
    ++p_;
    state_ = State::Value;
    return Token::Key;
}

Stream::Token Stream::value() {
    skip_space();
    if (p_ == end_) refuse("expected a value");
    switch (*p_) {
        case '{':
            ++p_;
            open(false);
            state_ = State::FirstKey;
            return Token::BeginObject;
        case '[':
            ++p_;
            open(true);
            state_ = State::FirstItem;
            return Token::BeginArray;
        case '"':
            string();
            state_ = State::After;
            return Token::String;
        case 't':
            literal("true");
            state_ = State::After;
            return Token::True;
        case 'f':
            literal("false");
            state_ = State::After;
            return Token::False;
        case 'n':
            literal("null");
            state_ = State::After;
            return Token::Null;
        default:
            // Any other character ends up here, and number() refuses what cannot start a number,
            // such as the ] of [1,].
            number();
            state_ = State::After;
            return Token::Number;
    }
}

void Stream::literal(std::string_view word) {
    // Only the word itself is compared: the x of "truex" is refused by the following call of
    // next().
    if (!have(word.size()) || std::string_view(p_, word.size()) != word) refuse("bad literal");
    p_ += word.size();
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
void Stream::number() {
    // The extent first (it may cross chunks), then its form.
    std::size_t n = 0;
    // n counts from p_, so it stays right when fill() moves the bytes. The scan takes any run of
    // number characters, such as 1-2, and the form check below refuses a run it cannot use up.
    for (;;) {
        while (p_ + n < end_ && (digit(p_[n]) || p_[n] == '-' || p_[n] == '+' || p_[n] == '.' || p_[n] == 'e' ||
                                 p_[n] == 'E'))
            ++n;
        if (p_ + n < end_ || !fill()) break;
    }
    const char* q = p_;
    const char* const stop = p_ + n;
    if (q < stop && *q == '-') ++q;
    if (q == stop) refuse("bad number");
    // A leading zero stands alone: in 012, q stops at the 1 and the later test of q against stop
    // refuses the number.
    if (*q == '0') {
        ++q;
    } else if (*q >= '1' && *q <= '9') {
        while (q < stop && digit(*q)) ++q;
    } else {
        refuse("bad number");
    }
    bool integral = true;
    if (q < stop && *q == '.') {
        ++q;
        if (q == stop || !digit(*q)) refuse("bad number");
        while (q < stop && digit(*q)) ++q;
        integral = false;
    }
    if (q < stop && (*q == 'e' || *q == 'E')) {
        ++q;
        if (q < stop && (*q == '+' || *q == '-')) ++q;
        if (q == stop || !digit(*q)) refuse("bad number");
        while (q < stop && digit(*q)) ++q;
        integral = false;
    }
    if (q != stop) refuse("bad number");
    std::string_view text(p_, n);
    p_ = stop;
    // The tree reader gives an integer of 64 bits as its value, which we
    // write back as text: only "-0" comes back otherwise, as "0". Wider
    // integers and fractions keep the text as written.
    if (integral && text == "-0") text = "0";
    // The tree reader refuses a number whose double is infinite (the short
    // integers it keeps as such) and takes one too small as 0.
    if (numbers_ == Numbers::InRange && (!integral || text.size() > 18)) {
        double d = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        if (end != text.data() + text.size()) refuse("bad number");
        if (ec == std::errc::result_out_of_range) {
            if (!underflows(text)) refuse("number out of range");
        } else if (ec != std::errc() || !std::isfinite(d)) {
            refuse("number out of range");
        }
    }
    text_.assign(text);
    integral_ = integral;
}

// A string literal at p_ (on its opening quote), its contents decoded into text_.
void Stream::string() {
    std::size_t n = 1;
    bool ascii = true;
    bool escaped = false;
    for (;;) {
        const auto size = static_cast<std::size_t>(end_ - p_);
        while (n < size && p_[n] != '"') {
            const auto c = static_cast<unsigned char>(p_[n]);
            if (c < 0x20) refuse("control character in a string");
            if (c == '\\') {
                escaped = true;
                // When the held bytes end on the backslash, n becomes size + 1, and after the
                // fill() the scan goes on behind the escaped character.
                n += 2;  // the escaped character is checked when decoding
                continue;
            }
            if (c >= 0x80) ascii = false;
            ++n;
        }
        if (n < size) break;
        if (!fill()) refuse("unterminated string");
    }
    const std::string_view raw(p_ + 1, n - 1);
    p_ += n + 1;
    // The escapes are ASCII: the raw bytes are valid UTF-8 when the contents are.
    if (!ascii && !text::is_valid_utf8(raw)) refuse("invalid UTF-8 in a string");
    if (!escaped) {
        text_.assign(raw);
        return;
    }
    if (!decode(raw)) refuse("bad escape");
}

bool Stream::decode(std::string_view raw) {
    text_.clear();
    text_.reserve(raw.size());
    const char* q = raw.data();
    const char* const stop = raw.data() + raw.size();
    while (q < stop) {
        const char* plain = q;
        while (q < stop && *q != '\\') ++q;
        text_.append(plain, static_cast<std::size_t>(q - plain));
        if (q == stop) break;
        ++q;  // the backslash; an escape always has its next character here
        switch (*q++) {
            case '"': text_ += '"'; break;
            case '\\': text_ += '\\'; break;
            case '/': text_ += '/'; break;
            case 'b': text_ += '\b'; break;
            case 'f': text_ += '\f'; break;
            case 'n': text_ += '\n'; break;
            case 'r': text_ += '\r'; break;
            case 't': text_ += '\t'; break;
            case 'u': {
                const int first = code_unit(q, stop);
                if (first < 0) return false;
                q += 4;
                char32_t c = static_cast<char32_t>(first);
                if (first >= 0xDC00 && first <= 0xDFFF) return false;
                if (first >= 0xD800 && first <= 0xDBFF) {
                    if (stop - q < 6 || q[0] != '\\' || q[1] != 'u') return false;
                    const int second = code_unit(q + 2, stop);
                    // This also catches bad hex digits, for which code_unit() gives -1.
                    if (second < 0xDC00 || second > 0xDFFF) return false;
                    q += 6;
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600.
                    c = 0x10000 + ((c - 0xD800) << 10) + static_cast<char32_t>(second - 0xDC00);
                }
                text::append_utf8(text_, c);
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

Value Stream::value_after(Token first) {
    detail::Assembler tree;
    for (Token t = first;; t = next()) {
        switch (t) {
            case Token::BeginObject:
            case Token::BeginArray:
                tree.begin(t == Token::BeginArray);
                // An opened container or a key is not yet a whole value, so the depth test below
                // is passed over.
                continue;
            case Token::Key:
                tree.key(text_);
                continue;
            case Token::EndObject:
            case Token::EndArray:
                tree.end();
                break;
            case Token::String:
                tree.put(Value::string(text_));
                break;
            case Token::Number:
                tree.put(Value::number(text_, integral_));
                break;
            case Token::True:
            case Token::False:
                tree.put(Value::boolean(t == Token::True));
                break;
            case Token::Null:
                tree.put(Value());
                break;
            case Token::End:
                // Reached only when `first` itself is End: inside a container, the end of the
                // input is refused before it becomes a token.
                refuse("expected a value");
        }
        // Depth 0 after a scalar or a closing bracket means the value is whole. Nothing past it
        // has been read, so the caller's next() goes on in the parent.
        if (tree.depth() == 0) return std::move(tree.result);
    }
}

void Stream::skip_after(Token first) {
    std::size_t depth = 0;
    for (Token t = first;; t = next()) {
        if (t == Token::BeginObject || t == Token::BeginArray)
            ++depth;
        else if (t == Token::EndObject || t == Token::EndArray)
            --depth;
        else if (t == Token::End)
            refuse("expected a value");
        // A scalar ends this at once. A Key would too, leaving its value unread, so callers pass
        // the token that follows the key.
        if (depth == 0) return;
    }
}

// Uses up the stream, so decoding afterwards needs a fresh one. {"a":[1,[2,3]],"b":5} gives 2 and
// 0: the inner array counts as one item, and its own items lie at depth 3, which is not counted.
std::vector<std::size_t> Stream::survey() {
    std::vector<std::size_t> sizes;
    std::size_t depth = 0;
    bool object = false;    // the document is an object
    bool in_array = false;  // the current top-level member's value is an array
    for (Token t = next(); t != Token::End; t = next()) {
        const bool starts = t != Token::Key && t != Token::EndObject && t != Token::EndArray;
        // True for the document's first token alone, as even its closing bracket is seen at depth
        // 1.
        if (depth == 0) object = t == Token::BeginObject;
        if (depth == 1 && starts && object) {
            sizes.push_back(0);
            in_array = t == Token::BeginArray;
        } else if (depth == 2 && starts && in_array) {
            ++sizes.back();
        }
        // Changed after the tests above, so an opening bracket is judged at the depth of the
        // container it stands in.
        if (t == Token::BeginObject || t == Token::BeginArray)
            ++depth;
        else if (t == Token::EndObject || t == Token::EndArray)
            --depth;
    }
    return sizes;
}

}  // namespace wrenfold::json
