#pragma once

// Reading a JSON document front to back, token by token, from its whole text
// or from a source of chunks, and decoding records straight from it: for big
// documents (a pack index of hundreds of thousands of entries) whose tree
// would take many times the size of their text.
//
// The Stream takes the documents the tree reader (json::parse, which reads
// through it) takes and gives the same values. What the tree reader refuses
// (a syntax fault, invalid UTF-8 in a string, nesting deeper than kMaxDepth;
// a number out of range unless Numbers says otherwise) it refuses too, with
// Stream::Refused, whose text is only for logs: the caller then asks
// json::check or json::parse for the error text to show.
// A source is read in chunks of 64 KiB; the Stream holds one chunk and the
// token being read, so only a string or number longer than a chunk grows it,
// to about twice that token's size: the source bounds the document.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json/codec.hpp"

namespace wrenfold::json {

// Containers nested deeper than this are refused by every reader.
inline constexpr std::size_t kMaxDepth = 512;

// Which numbers a reader takes. Every number of the JSON grammar keeps its
// text; by default one whose double would be infinite ("1e400") is refused,
// as nlohmann's reader and the codec's readers of it do. AnyMagnitude takes
// it too, for documents of other programs where such a number sits in a
// member nobody reads and must not cost the rest of the document.
enum class Numbers : std::uint8_t { InRange, AnyMagnitude };

// json::parse with the Numbers rule given. A document it refuses has a fault
// other than a number's size, though the error may name such a number.
Value parse(std::string_view text, Numbers numbers);

class Stream {
  public:
    // Up to `size` bytes into `out`; 0 only at the end.
    using Source = std::function<std::size_t(char* out, std::size_t size)>;

    // A text this reader does not take: Invalid.
    struct Refused : wrenfold::Error {
        explicit Refused(std::string message) : wrenfold::Error(std::move(message), ErrorKind::Invalid) {}
    };

    enum class Token : std::uint8_t { BeginObject, EndObject, BeginArray, EndArray, Key, String, Number, True, False, Null, End };

    explicit Stream(std::string_view text, Numbers numbers = Numbers::InRange);
    explicit Stream(Source source);

    // The next token; End once the document and its trailing space are read.
    Token next();
    // The decoded contents of the last Key or String, the source text of the last Number.
    const std::string& text() const { return text_; }
    std::string& text() { return text_; }
    // Whether the last Number has neither a fraction nor an exponent.
    bool integral() const { return integral_; }

    // The rest of a value whose first token `first` was just read, as a tree.
    Value value_after(Token first);
    // Reads past the rest of such a value.
    void skip_after(Token first);

    // Reads the whole document and gives, for each member of a top-level
    // object in document order, the number of items of its value when that
    // is an array (0 otherwise).
    std::vector<std::size_t> survey();

  private:
    enum class State : std::uint8_t { Value, FirstKey, Key, FirstItem, After, Done };

    [[noreturn]] void refuse(const char* what);
    bool fill();  // more bytes after end_, keeping those from p_; false at the end
    bool have(std::size_t n);
    void skip_space();
    Token value();
    Token key();
    Token after();
    void open(bool array);
    void literal(std::string_view word);
    void number();
    void string();
    bool decode(std::string_view raw);

    Source source_;
    std::string buffer_;  // a source's bytes; the whole text is used in place
    const char* p_ = nullptr;
    const char* end_ = nullptr;
    bool at_end_ = false;  // the source has given everything
    State state_ = State::Value;
    std::vector<bool> open_;  // true for an array
    std::string text_;
    bool integral_ = false;
    Numbers numbers_ = Numbers::InRange;
};

// Throws the error json::parse throws for `text`, building nothing: the
// error of a document the Stream refused.
void check(std::string_view text);

// ---- decoding straight from a stream ----------------------------------------
//
// stream_read_record<T>(stream, hints) gives what read<T> gives for the tree of
// the same document, with the same errors, reading records (object form),
// vectors, maps and optionals from the tokens and building a tree only for one
// value of any other form (a scalar, or a value a codec of its own reads). A
// container where a scalar is expected is skipped, not built, for its error.

namespace detail {

template <class T>
struct StreamVector : std::false_type {};
template <class T>
struct StreamVector<std::vector<T>> : std::true_type {
    using Item = T;
};
template <class T>
struct StreamMap : std::false_type {};
template <class T>
struct StreamMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct StreamMap<std::unordered_map<std::string, T>> : std::true_type {};
template <class T>
struct StreamOptional : std::false_type {};
template <class T>
struct StreamOptional<std::optional<T>> : std::true_type {
    using Inner = T;
};

// Codecs that only look at the kind of a container they refuse.
template <class T>
constexpr bool scalar_codec =
    std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path> ||
    DeclaredEnum<T>;

// The value a codec is given to refuse: a container is skipped and stands as
// an empty one of its kind, which is all the refusal names.
inline Value refused_value(Stream& s, Stream::Token first) {
    if (first == Stream::Token::BeginObject || first == Stream::Token::BeginArray) {
        s.skip_after(first);
        return first == Stream::Token::BeginArray ? Value::array() : Value::object();
    }
    return s.value_after(first);
}

template <class T>
T stream_value(Stream& s, Stream::Token first, std::size_t hint);

// The items of a list of type `V` handed to `on_item` one at a time, with the
// errors a list read whole gives; what is not a list is refused as such.
template <class V, class OnItem>
void stream_items(Stream& s, Stream::Token first, OnItem& on_item) {
    using Tok = Stream::Token;
    static_assert(StreamVector<V>::value, "only a list field is handed out item by item");
    if (first != Tok::BeginArray) {
        (void)Codec<V>::read(refused_value(s, first));
        return;
    }
    for (std::size_t i = 0;; ++i) {
        const Tok t = s.next();
        if (t == Tok::EndArray) break;
        try {
            on_item(stream_value<typename StreamVector<V>::Item>(s, t, 0));
        } catch (const Error& e) {
            e.rethrow_within_index(i);
        }
    }
}

// The object form's rules as the record codec applies them to a tree: a key
// names at most one field, a field named twice rejects the record, and a
// required field must be named.
template <Record T>
struct StreamFields {
    static constexpr auto fields = T::json_fields();
    static constexpr std::size_t N = std::tuple_size_v<decltype(fields)>;
    std::array<bool, N> seen{};

    // read(field) for the field `key` names; false when it names none.
    template <class ReadField>
    bool member(std::string_view key, ReadField&& read) {
        bool matched = false;
        for_each_index<N>([&](auto I) {
            const auto& f = std::get<I()>(fields);
            if (matched || !f.matches(key)) return;
            if (seen[I()]) throw Error(fmt::format("duplicate field `{}`", f.name));
            seen[I()] = true;
            matched = true;
            read(f);
        });
        return matched;
    }
    void finish() const {
        for_each_index<N>([&](auto I) {
            const auto& f = std::get<I()>(fields);
            if (f.is_required && !seen[I()]) throw Error(fmt::format("missing field `{}`", f.name));
        });
    }
};

// No list field is handed out item by item.
struct KeepAll {};

template <class F>
struct FieldMember;
template <auto M, class C>
struct FieldMember<Field<M, C>> {
    static constexpr auto value = M;
};

template <auto A, auto B>
constexpr bool same_member() {
    if constexpr (std::is_same_v<decltype(A), decltype(B)>)
        return A == B;
    else
        return false;
}

template <Record T, auto List = nullptr, class OnItem = KeepAll>
T stream_record(Stream& s, Stream::Token first, std::span<const std::size_t> hints, OnItem&& on_item = {}) {
    using C = Codec<T>;
    if (first != Stream::Token::BeginObject) {
        if constexpr (object_only<T>()) {
            if (first == Stream::Token::BeginArray) {
                s.skip_after(first);
                return C::read(Value::array());
            }
        }
        return json::take<T>(s.value_after(first));
    }
    T out{};
    StreamFields<T> fields;
    for (std::size_t member = 0;; ++member) {
        if (s.next() == Stream::Token::EndObject) break;
        const std::string key = s.text();
        const std::size_t hint = member < hints.size() ? hints[member] : 0;
        const bool matched = fields.member(key, [&](const auto& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            try {
                if constexpr (!std::is_same_v<std::remove_cvref_t<OnItem>, KeepAll> &&
                              same_member<FieldMember<F>::value, List>()) {
                    stream_items<typename F::Type>(s, s.next(), on_item);
                } else if constexpr (std::is_same_v<typename F::FieldCodec, Codec<typename F::Type>>) {
                    F::of(out) = stream_value<typename F::Type>(s, s.next(), hint);
                } else {
                    Value v = s.value_after(s.next());
                    F::of(out) = take_with<typename F::FieldCodec>(std::move(v));
                }
            } catch (const Error& e) {
                e.rethrow_within(f.name);
            }
        });
        if (!matched) s.skip_after(s.next());
    }
    fields.finish();
    return out;
}

template <class T>
T stream_value(Stream& s, Stream::Token first, std::size_t hint) {
    using Tok = Stream::Token;
    if constexpr (Record<T> && !UntaggedVariant<T>) {
        return stream_record<T>(s, first, {});
    } else if constexpr (StreamVector<T>::value) {
        if (first != Tok::BeginArray) return Codec<T>::read(refused_value(s, first));
        T out;
        out.reserve(hint);
        for (std::size_t i = 0;; ++i) {
            const Tok t = s.next();
            if (t == Tok::EndArray) break;
            try {
                out.push_back(stream_value<typename StreamVector<T>::Item>(s, t, 0));
            } catch (const Error& e) {
                e.rethrow_within_index(i);
            }
        }
        return out;
    } else if constexpr (StreamMap<T>::value) {
        if (first != Tok::BeginObject) return Codec<T>::read(refused_value(s, first));
        T out;
        while (s.next() != Tok::EndObject) {
            const std::string key = s.text();
            try {
                out.insert_or_assign(key, stream_value<typename T::mapped_type>(s, s.next(), 0));
            } catch (const Error& e) {
                e.rethrow_within(key);
            }
        }
        return out;
    } else if constexpr (StreamOptional<T>::value) {
        if (first == Tok::Null) return std::nullopt;
        return stream_value<typename StreamOptional<T>::Inner>(s, first, hint);
    } else if constexpr (scalar_codec<T>) {
        return json::take<T>(refused_value(s, first));
    } else {
        return json::take<T>(s.value_after(first));
    }
}

}  // namespace detail

// A whole document read straight from `s` (a text, or a source read chunk by
// chunk), as from_text<T> reads it through a tree: Stream::Refused where the
// tree reader refuses the text, trailing content included, the codec's Error
// where decoding the tree would fail.
template <class T>
T stream_read(Stream& s) {
    T out = detail::stream_value<T>(s, s.next(), 0);
    if (s.next() != Stream::Token::End) throw Stream::Refused("trailing content");
    return out;
}

// The same from a text.
template <class T>
T stream_from_text(std::string_view text) {
    Stream s(text);
    return stream_read<T>(s);
}

// A top-level record from a stream, reserving each top-level array member's
// items from `hints` (Stream::survey of the same document).
template <Record T>
T stream_read_record(Stream& s, std::span<const std::size_t> hints) {
    return detail::stream_record<T>(s, s.next(), hints);
}

// The same, but the items of its list field `List` (a member pointer) are
// handed to `on_item` one at a time in document order and the field stays
// empty: a list of hundreds of thousands of records is never held whole.
// The errors are those of stream_read_record; items before a faulty one have
// been handed out by then.
template <Record T, auto List, class OnItem>
T stream_read_record_each(Stream& s, std::span<const std::size_t> hints, OnItem&& on_item) {
    return detail::stream_record<T, List>(s, s.next(), hints, on_item);
}

}  // namespace wrenfold::json
