#include "platform/date_time.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace wrenfold {

namespace {

namespace chr = std::chrono;

// Days since the epoch of a proleptic Gregorian date.
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
    return chr::sys_days(chr::year(y) / chr::month(m) / chr::day(d)).time_since_epoch().count();
}

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z. Constants, not computed:
// other files' static initialisers read times before this file's dynamic ones run.
constexpr std::int64_t kMinSeconds = -62'167'219'200;
constexpr std::int64_t kMaxSeconds = 253'402'300'799;

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

DateTime DateTime::now() {
    const auto ns = chr::duration_cast<chr::nanoseconds>(chr::system_clock::now().time_since_epoch()).count();
    std::int64_t s = ns / 1'000'000'000;
    std::int64_t rest = ns % 1'000'000'000;
    if (rest < 0) {
        rest += 1'000'000'000;
        --s;
    }
    return {s, static_cast<std::uint32_t>(rest)};
}

DateTime DateTime::min() {
    return {kMinSeconds, 0};
}

DateTime DateTime::max() {
    return {kMaxSeconds, 999'999'999};
}

std::optional<DateTime> DateTime::parse(std::string_view s) {
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
        s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
        return std::nullopt;
    const chr::year_month_day ymd{chr::year(year), chr::month(static_cast<unsigned>(month)),
                                  chr::day(static_cast<unsigned>(day))};
    // A leap second (60) is not representable here; RFC 3339 readers commonly refuse it too.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    std::size_t at = 19;
    std::uint32_t nanos = 0;
    if (at < s.size() && s[at] == '.') {
        ++at;
        const std::size_t start = at;
        std::uint32_t scale = 100'000'000;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            nanos += static_cast<std::uint32_t>(s[at] - '0') * scale;  // digits past 9 are dropped
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    if (at >= s.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (s[at] == 'Z' || s[at] == 'z') {
        ++at;
    } else if (s[at] == '+' || s[at] == '-') {
        int oh, om;
        if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != s.size()) return std::nullopt;
    const std::int64_t local = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                                   86400 +
                               hour * 3600 + minute * 60 + second;
    const DateTime t{local - offset, nanos};
    if (t < min() || t > max()) return std::nullopt;
    return t;
}

std::string DateTime::to_string() const {
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const std::int64_t in_day = seconds - days * 86400;
    const chr::year_month_day ymd{chr::sys_days(chr::days(days))};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  in_day / 3600, in_day / 60 % 60, in_day % 60);
    if (nanos % 1'000'000'000 != 0) {
        if (nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            out += fmt::format(".{:06}", nanos / 1'000);
        else
            out += fmt::format(".{:09}", nanos);
    }
    out += 'Z';
    return out;
}

DateTime DateTime::plus_seconds(std::int64_t delta) const {
    if (delta > 0 && seconds > kMaxSeconds - delta) return max();
    if (delta < 0 && seconds < kMinSeconds - delta) return min();
    const DateTime t{seconds + delta, nanos};
    if (t > max()) return max();
    if (t < min()) return min();
    return t;
}

}  // namespace wrenfold

wrenfold::DateTime wrenfold::json::Codec<wrenfold::DateTime>::read(const Value& v) {
    if (!v.is_string())
        throw Error(fmt::format("invalid type: {}, expected an RFC 3339 date-time string", v.describe()));
    auto t = DateTime::parse(v.as_string());
    if (!t)
        throw Error(fmt::format("invalid value: string {}, expected an RFC 3339 date-time",
                                Writer::quote(v.as_string())));
    return *t;
}
