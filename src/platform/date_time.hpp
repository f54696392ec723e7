#pragma once

// An instant in UTC with nanosecond precision over the years 0000 to 9999,
// and its RFC 3339 text: written in UTC with "Z" and 0, 3, 6 or 9 fraction
// digits (as many as the value needs); read with any UTC offset.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/codec.hpp"

namespace wrenfold {

struct DateTime {
    std::int64_t seconds = 0;   // since 1970-01-01T00:00:00Z
    std::uint32_t nanos = 0;    // 0 to 999 999 999

    static DateTime now();
    // The earliest and latest instants RFC 3339 text can hold.
    static DateTime min();
    static DateTime max();

    // RFC 3339 text with any offset; nothing for other text.
    static std::optional<DateTime> parse(std::string_view text);
    std::string to_string() const;

    // This instant moved by `delta` seconds, clamped to [min(), max()].
    DateTime plus_seconds(std::int64_t delta) const;

    bool operator==(const DateTime&) const = default;
    auto operator<=>(const DateTime&) const = default;
};

}  // namespace wrenfold

template <>
struct wrenfold::json::Codec<wrenfold::DateTime> {
    static DateTime read(const Value& v);
    static void write(Writer& w, const DateTime& t) { w.string(t.to_string()); }
};
