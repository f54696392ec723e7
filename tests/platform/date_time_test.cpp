#include <gtest/gtest.h>

#include <limits>

#include "platform/date_time.hpp"

namespace wrenfold {
namespace {

TEST(DateTime, WritesUtcWithAsManyFractionDigitsAsNeeded) {
    const auto t = DateTime::parse("2025-03-01T09:15:02Z");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->to_string(), "2025-03-01T09:15:02Z");
    const std::pair<std::uint32_t, const char*> cases[] = {
        {123'000'000, "2025-03-01T09:15:02.123Z"},
        {123'456'000, "2025-03-01T09:15:02.123456Z"},
        {123'456'789, "2025-03-01T09:15:02.123456789Z"},
        {100'000'000, "2025-03-01T09:15:02.100Z"},
        {1, "2025-03-01T09:15:02.000000001Z"},
    };
    for (const auto& [nanos, text] : cases) {
        DateTime u = *t;
        u.nanos = nanos;
        EXPECT_EQ(u.to_string(), text);
        EXPECT_EQ(DateTime::parse(text), u) << text;
    }
}

TEST(DateTime, ReadsOffsetsIntoUtc) {
    EXPECT_EQ(DateTime::parse("2025-03-01T11:15:02+02:00")->to_string(), "2025-03-01T09:15:02Z");
    EXPECT_EQ(DateTime::parse("2025-03-01T00:30:00-01:00")->to_string(), "2025-03-01T01:30:00Z");
    EXPECT_EQ(DateTime::parse("1969-12-31T23:59:59.5Z")->to_string(), "1969-12-31T23:59:59.500Z");
    EXPECT_EQ(DateTime::parse("2024-02-29t10:00:00z")->to_string(), "2024-02-29T10:00:00Z");
}

TEST(DateTime, RefusesTextThatIsNotRfc3339) {
    for (const char* bad : {"", "2025-03-01", "2025-03-01T09:15:02", "2025-02-30T00:00:00Z", "2025-13-01T00:00:00Z",
                            "2025-03-01T24:00:00Z", "2025-03-01T09:15:02.Z", "2025-03-01T09:15:02+0200",
                            "2025-03-01T09:15:02Z junk", "yesterday", "2025-03-01T09:15:60Z"})
        EXPECT_FALSE(DateTime::parse(bad)) << bad;
}

TEST(DateTime, LifetimesThatWouldOverflowAreClamped) {
    const DateTime now = DateTime::now();
    EXPECT_EQ(now.plus_seconds(std::numeric_limits<std::int64_t>::max()), DateTime::max());
    EXPECT_EQ(now.plus_seconds(std::numeric_limits<std::int64_t>::min()), DateTime::min());
    EXPECT_EQ(DateTime::max().to_string(), "9999-12-31T23:59:59.999999999Z");
    EXPECT_EQ(DateTime::parse(DateTime::max().to_string()), DateTime::max());
    EXPECT_EQ(DateTime::parse("2025-03-01T12:00:00Z")->plus_seconds(86400).to_string(), "2025-03-02T12:00:00Z");
}

}  // namespace
}  // namespace wrenfold
