#pragma once

// UUIDs, as accounts and game profiles are named, and their JSON form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/codec.hpp"

namespace wrenfold {

// A 128-bit identifier, written in the hyphenated lower-case form.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Accepts the 32 hexadecimal digits in either case, plain or hyphenated
    // (8-4-4-4-12), also in braces or after "urn:uuid:"; nothing otherwise.
    static std::optional<Uuid> parse(std::string_view text);
    // A random (version 4) identifier.
    static Uuid random();

    std::string to_string() const;  // 8-4-4-4-12
    std::string to_simple() const;  // 32 hex digits
    bool operator==(const Uuid&) const = default;
    auto operator<=>(const Uuid&) const = default;
};

}  // namespace wrenfold

template <>
struct wrenfold::json::Codec<wrenfold::Uuid> {
    static Uuid read(const Value& v);
    static void write(Writer& w, const Uuid& u) { w.string(u.to_string()); }
};
