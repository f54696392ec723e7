#pragma once

// The record codec. A record declares its fields once, in a static
// `json_fields()` that returns a tuple of `json::field<&T::member>("key")`
// declarations, plus a `json_name` for messages; reading, writing and the
// command-argument decoders all come from that one declaration.
//
// Reading rules: keys match exactly; unknown keys are skipped with their
// value; a repeated key (aliases count as the same key) rejects the record; a
// value of the wrong type or width rejects it; null only for optional fields;
// a missing key keeps the field's default (the record's default constructor);
// a record may also arrive as an array of its values in declaration order,
// unless it declares `static constexpr bool json_object_only = true`.
// Writing is compact, in declaration order, each field by its write policy.

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/json/error.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"
#include "platform/text.hpp"

namespace wrenfold::json {

// Codec<T>::read(const Value&) -> T and Codec<T>::write(Writer&, const T&).
// Specialise it for a type with a form of its own.
template <class T, class Enable = void>
struct Codec;

template <class T>
T read(const Value& v) {
    return Codec<T>::read(v);
}

template <class T>
void write(Writer& w, const T& value) {
    Codec<T>::write(w, value);
}

namespace detail {

// Reads with codec C from a value that is not needed afterwards: strings
// move out of the tree where C has a `take` for it, else it is read as usual.
template <class C>
auto take_with(Value&& v) {
    if constexpr (requires { C::take(std::move(v)); })
        return C::take(std::move(v));
    else
        return C::read(std::as_const(v));
}

}  // namespace detail

// The same as read<T>(v), moving what it can out of `v`.
template <class T>
T take(Value&& v) {
    return detail::take_with<Codec<T>>(std::move(v));
}

// Raises the reader's wrong-type error for a form of one's own:
// "invalid type: <found>, expected <expected>".
[[noreturn]] void invalid_type(const Value& found, std::string_view expected);

// ---- scalars -------------------------------------------------------------

namespace detail {

// Reads an integral number into a 128-bit magnitude and sign; false when it
// does not fit 128 bits.
bool parse_integer(std::string_view text, bool& negative, unsigned __int128& magnitude);

template <class T>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1:
            return s ? "i8" : "u8";
        case 2:
            return s ? "i16" : "u16";
        case 4:
            return s ? "i32" : "u32";
        case 8:
            return s ? "i64" : "u64";
        default:
            return s ? "i128" : "u128";
    }
}

}  // namespace detail

template <>
struct Codec<bool> {
    static bool read(const Value& v) {
        if (!v.is_bool()) invalid_type(v, "a boolean");
        return v.as_bool();
    }
    static void write(Writer& w, bool b) { w.boolean(b); }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) struct Codec<T> {
    static T read(const Value& v) {
        constexpr auto name = detail::integer_name<T>();
        if (!v.is_integral()) invalid_type(v, name);
        bool negative = false;
        unsigned __int128 mag = 0;
        const auto out_of_range = [&]() -> T {
            throw Error(fmt::format("invalid value: integer `{}`, expected {}", v.number_text(), name));
        };
        if (!detail::parse_integer(v.number_text(), negative, mag)) return out_of_range();
        using U = std::make_unsigned_t<T>;
        if (negative) {
            if constexpr (std::is_unsigned_v<T>) {
                if (mag != 0) return out_of_range();
                return 0;
            } else {
                const auto limit = static_cast<unsigned __int128>(std::numeric_limits<U>::max() / 2) + 1;
                if (mag > limit) return out_of_range();
                return static_cast<T>(static_cast<U>(0) - static_cast<U>(mag));
            }
        }
        if (mag > static_cast<unsigned __int128>(std::numeric_limits<T>::max())) return out_of_range();
        return static_cast<T>(mag);
    }
    static void write(Writer& w, T n) {
        if constexpr (sizeof(T) > 8) {
            if constexpr (std::is_signed_v<T>)
                w.integer128(n);
            else
                w.unsigned128(n);
        } else if constexpr (std::is_signed_v<T>) {
            w.integer(n);
        } else {
            w.unsigned_integer(n);
        }
    }
};

template <>
struct Codec<double> {
    static double read(const Value& v);
    static void write(Writer& w, double d) { w.floating(d); }
};

template <>
struct Codec<std::string> {
    static std::string read(const Value& v) {
        if (!v.is_string()) invalid_type(v, "a string");
        return v.as_string();
    }
    static std::string take(Value&& v) {
        if (!v.is_string()) invalid_type(v, "a string");
        return std::move(v.as_string());
    }
    static void write(Writer& w, const std::string& s) { w.string(s); }
};

template <>
struct Codec<std::filesystem::path> {
    static std::filesystem::path read(const Value& v) {
        if (!v.is_string()) invalid_type(v, "path string");
        return std::filesystem::path(v.as_string());
    }
    static void write(Writer& w, const std::filesystem::path& p) {
        if (!text::is_valid_utf8(p.native())) throw Error("path contains invalid UTF-8 characters");
        w.string(p.native());
    }
};

// Any JSON value, kept as it is.
template <>
struct Codec<Value> {
    static Value read(const Value& v) { return v; }
    static Value take(Value&& v) { return std::move(v); }
    static void write(Writer& w, const Value& v) { w.value(v); }
};

// ---- containers ----------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
    static std::optional<T> read(const Value& v) {
        if (v.is_null()) return std::nullopt;
        return Codec<T>::read(v);
    }
    static std::optional<T> take(Value&& v) {
        if (v.is_null()) return std::nullopt;
        return json::take<T>(std::move(v));
    }
    static void write(Writer& w, const std::optional<T>& o) {
        if (o)
            Codec<T>::write(w, *o);
        else
            w.null();
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::vector<T> read(const Value& v) {
        if (!v.is_array()) invalid_type(v, "a sequence");
        std::vector<T> out;
        out.reserve(v.items().size());
        for (std::size_t i = 0; i < v.items().size(); ++i) {
            try {
                out.push_back(Codec<T>::read(v.items()[i]));
            } catch (const Error& e) {
                e.rethrow_within_index(i);
            }
        }
        return out;
    }
    static std::vector<T> take(Value&& v) {
        if (!v.is_array()) invalid_type(v, "a sequence");
        std::vector<T> out;
        out.reserve(v.items().size());
        for (std::size_t i = 0; i < v.items().size(); ++i) {
            try {
                out.push_back(json::take<T>(std::move(v.items()[i])));
            } catch (const Error& e) {
                e.rethrow_within_index(i);
            }
        }
        return out;
    }
    static void write(Writer& w, const std::vector<T>& items) {
        w.begin_array();
        for (const auto& item : items) Codec<T>::write(w, item);
        w.end_array();
    }
};

namespace detail {

// Maps keep the last value of a repeated key.
template <class M>
struct MapCodec {
    using T = typename M::mapped_type;
    static M read(const Value& v) {
        if (!v.is_object()) json::invalid_type(v, "a map");
        M out;
        for (const auto& [k, item] : v.members()) {
            try {
                out.insert_or_assign(k, Codec<T>::read(item));
            } catch (const Error& e) {
                e.rethrow_within(k);
            }
        }
        return out;
    }
    static void write(Writer& w, const M& m) {
        w.begin_object();
        for (const auto& [k, item] : m) {
            w.key(k);
            Codec<T>::write(w, item);
        }
        w.end_object();
    }
};

}  // namespace detail

template <class T>
struct Codec<std::map<std::string, T>> : detail::MapCodec<std::map<std::string, T>> {};
template <class T>
struct Codec<std::unordered_map<std::string, T>> : detail::MapCodec<std::unordered_map<std::string, T>> {};

// ---- enumerations ----------------------------------------------------------
//
// An enumeration is declared next to its type with a function found by ADL:
//   constexpr auto json_enum(UpdateChannel*) {
//       return json::strict_enum<UpdateChannel>({{UpdateChannel::Stable, "stable"}, ...});
//   }
// A strict enumeration rejects an unknown string; one with a fallback reads it
// as the fallback value.

template <class E, std::size_t N>
struct EnumSpec {
    std::array<std::pair<E, std::string_view>, N> values;
    std::optional<E> fallback;

    constexpr std::string_view name_of(E e) const {
        for (const auto& [v, n] : values)
            if (v == e) return n;
        return {};
    }
};

template <class E, std::size_t N>
constexpr EnumSpec<E, N> strict_enum(const std::pair<E, std::string_view> (&values)[N]) {
    EnumSpec<E, N> spec{};
    for (std::size_t i = 0; i < N; ++i) spec.values[i] = values[i];
    return spec;
}

template <class E, std::size_t N>
constexpr EnumSpec<E, N> enum_with_fallback(E fallback, const std::pair<E, std::string_view> (&values)[N]) {
    auto spec = strict_enum<E, N>(values);
    spec.fallback = fallback;
    return spec;
}

template <class E>
concept DeclaredEnum = std::is_enum_v<E> && requires {
    json_enum(static_cast<E*>(nullptr));
};

namespace detail {
std::string expected_variants(const std::string_view* names, std::size_t count);
}

template <DeclaredEnum E>
struct Codec<E> {
    static constexpr auto spec = json_enum(static_cast<E*>(nullptr));

    static E read(const Value& v) {
        if (!v.is_string()) invalid_type(v, "a string");
        for (const auto& [value, name] : spec.values)
            if (name == v.as_string()) return value;
        if (spec.fallback) return *spec.fallback;
        std::array<std::string_view, spec.values.size()> names{};
        for (std::size_t i = 0; i < names.size(); ++i) names[i] = spec.values[i].second;
        throw Error(fmt::format("unknown variant `{}`, expected {}", v.as_string(),
                                detail::expected_variants(names.data(), names.size())));
    }
    static void write(Writer& w, E e) { w.valid_string(spec.name_of(e)); }
};

// The JSON text of an enumeration value.
template <DeclaredEnum E>
constexpr std::string_view enum_name(E e) {
    return Codec<E>::spec.name_of(e);
}

// ---- untagged alternatives -------------------------------------------------
//
// A type derived from std::variant with a `json_untagged` name is read as the
// first alternative that accepts the value, and written as the one it holds.

template <class T>
concept UntaggedVariant = requires {
    { T::json_untagged } -> std::convertible_to<std::string_view>;
    typename T::variant_type;
};

template <UntaggedVariant T>
struct Codec<T> {
    using V = typename T::variant_type;

    static T read(const Value& v) {
        std::optional<T> out;
        try_each(v, out, std::make_index_sequence<std::variant_size_v<V>>{});
        if (!out)
            throw Error(fmt::format("data did not match any variant of untagged enum {}", T::json_untagged));
        return std::move(*out);
    }
    static void write(Writer& w, const T& value) {
        std::visit([&](const auto& alt) { json::write(w, alt); }, static_cast<const V&>(value));
    }

  private:
    template <std::size_t... I>
    static void try_each(const Value& v, std::optional<T>& out, std::index_sequence<I...>) {
        (try_one<std::variant_alternative_t<I, V>>(v, out), ...);
    }
    template <class A>
    static void try_one(const Value& v, std::optional<T>& out) {
        if (out) return;
        try {
            out.emplace(Codec<A>::read(v));
        } catch (const Error&) {
        }
    }
};

// ---- records ---------------------------------------------------------------

enum class WritePolicy : std::uint8_t {
    Always,        // absent optionals as null
    OmitIfAbsent,  // an empty optional leaves the key out
    OmitIfEmpty,   // an empty string or container leaves the key out
};

namespace detail {

template <class M>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
    using Class = C;
    using Type = T;
};

template <class T>
bool is_empty_value(const T& v) {
    if constexpr (requires { v.has_value(); })
        return !v.has_value() || is_empty_value(*v);
    else if constexpr (requires { v.empty(); })
        return v.empty();
    else
        return false;
}

}  // namespace detail

template <auto Member, class CodecOverride = void>
struct Field {
    using Class = typename detail::MemberPointer<decltype(Member)>::Class;
    using Type = typename detail::MemberPointer<decltype(Member)>::Type;
    using FieldCodec = std::conditional_t<std::is_void_v<CodecOverride>, Codec<Type>, CodecOverride>;

    std::string_view name;
    std::array<std::string_view, 2> aliases{};
    bool is_required = false;
    WritePolicy policy = WritePolicy::Always;

    // An older name under which the field may also be read.
    constexpr Field alias(std::string_view a) const {
        Field f = *this;
        for (auto& slot : f.aliases)
            if (slot.empty()) {
                slot = a;
                break;
            }
        return f;
    }
    // A missing key rejects the record.
    constexpr Field required() const {
        Field f = *this;
        f.is_required = true;
        return f;
    }
    constexpr Field omit_if_absent() const {
        Field f = *this;
        f.policy = WritePolicy::OmitIfAbsent;
        return f;
    }
    constexpr Field omit_if_empty() const {
        Field f = *this;
        f.policy = WritePolicy::OmitIfEmpty;
        return f;
    }
    // Reads and writes the field with another codec (a form of its own).
    template <class C>
    constexpr Field<Member, C> with() const {
        return {name, aliases, is_required, policy};
    }

    constexpr bool matches(std::string_view key) const {
        if (key == name) return true;
        for (const auto& a : aliases)
            if (!a.empty() && key == a) return true;
        return false;
    }

    static Type& of(Class& c) { return c.*Member; }
    static const Type& of(const Class& c) { return c.*Member; }

    bool skipped_on_write(const Class& c) const {
        const Type& v = of(c);
        switch (policy) {
            case WritePolicy::Always:
                return false;
            case WritePolicy::OmitIfAbsent:
                if constexpr (requires { v.has_value(); })
                    return !v.has_value();
                else
                    return false;
            case WritePolicy::OmitIfEmpty:
                return detail::is_empty_value(v);
        }
        return false;
    }
};

template <auto Member>
constexpr Field<Member> field(std::string_view name) {
    return Field<Member>{name};
}

template <class T>
concept Record = requires {
    T::json_fields();
    { T::json_name } -> std::convertible_to<std::string_view>;
};

// Whether a record refuses the array form (documents of outside services,
// whose records are only ever objects).
template <Record T>
constexpr bool object_only() {
    if constexpr (requires { T::json_object_only; })
        return T::json_object_only;
    else
        return false;
}

namespace detail {

template <std::size_t N, class F>
constexpr void for_each_index(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::integral_constant<std::size_t, I>{}), ...);
    }
    (std::make_index_sequence<N>{});
}

template <class F>
void read_field_value(const F& f, typename F::Class& out, const Value& v) {
    try {
        F::of(out) = F::FieldCodec::read(v);
    } catch (const Error& e) {
        e.rethrow_within(f.name);
    }
}

template <class F>
void read_field_value(const F& f, typename F::Class& out, Value& v) {
    try {
        F::of(out) = take_with<typename F::FieldCodec>(std::move(v));
    } catch (const Error& e) {
        e.rethrow_within(f.name);
    }
}

}  // namespace detail

template <Record T>
struct Codec<T> {
    static constexpr auto fields = T::json_fields();
    static constexpr std::size_t N = std::tuple_size_v<decltype(fields)>;

    static T read(const Value& v) { return read_from(v); }
    static T take(Value&& v) { return read_from(v); }

  private:
    // V is `const Value` to read, `Value` to move the fields' values out.
    template <class V>
    static T read_from(V& v) {
        T out{};
        std::array<bool, N> seen{};
        if (v.is_object()) {
            for (auto& [key, item] : v.members()) {
                detail::for_each_index<N>([&](auto I) {
                    const auto& f = std::get<I()>(fields);
                    if (!f.matches(key)) return;
                    if (seen[I()]) throw Error(fmt::format("duplicate field `{}`", f.name));
                    seen[I()] = true;
                    detail::read_field_value(f, out, item);
                });
            }
            detail::for_each_index<N>([&](auto I) {
                const auto& f = std::get<I()>(fields);
                if (f.is_required && !seen[I()]) throw Error(fmt::format("missing field `{}`", f.name));
            });
            return out;
        }
        if (v.is_array() && !object_only<T>()) {
            auto& items = v.items();
            if (items.size() > N) throw invalid_length(items.size());
            detail::for_each_index<N>([&](auto I) {
                const auto& f = std::get<I()>(fields);
                if (I() < items.size())
                    detail::read_field_value(f, out, items[I()]);
                else if (f.is_required)
                    throw invalid_length(items.size());
            });
            return out;
        }
        invalid_type(v, fmt::format("struct {}", T::json_name));
    }

  public:
    static void write(Writer& w, const T& value) {
        w.begin_object();
        detail::for_each_index<N>([&](auto I) {
            const auto& f = std::get<I()>(fields);
            if (f.skipped_on_write(value)) return;
            w.valid_key(f.name);
            std::remove_cvref_t<decltype(f)>::FieldCodec::write(w,
                                                                std::remove_cvref_t<decltype(f)>::of(value));
        });
        w.end_object();
    }

  private:
    static Error invalid_length(std::size_t got) {
        return Error(
            fmt::format("invalid length {}, expected struct {} with {} elements", got, T::json_name, N));
    }
};

// ---- whole documents -------------------------------------------------------

template <class T>
T from_text(std::string_view text) {
    return take<T>(parse(text));
}

template <class T>
std::string to_text(const T& value) {
    Writer w;
    Codec<T>::write(w, value);
    return w.take();
}

}  // namespace wrenfold::json
