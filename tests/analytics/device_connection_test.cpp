/*
 * Pins the timing rules of the device connection with fixed inputs: the delay before a reconnect,
 * the jitter and the text for a silent link. No connection is opened and nothing sleeps.
 */
#include <gtest/gtest.h>

#include "analytics/analytics.hpp"

namespace wrenfold::analytics {
namespace {

using namespace std::chrono_literals;

TEST(DeviceConnectionPacing, DoublesAfterShortSessionsUpToAMinuteAndRestartsAfterALongOne) {
    std::vector<long> waits;
    std::chrono::milliseconds delay = kFirstDelay;
    for (int i = 0; i < 8; ++i) {
        // Each result feeds the next call, so the first recorded wait is already doubled. After 32
        // s the double would be 64 s, and the cap makes it 60 s.
        delay = next_delay(delay, 50ms);  // refused at once
        waits.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
    }
    EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60}));
    // A session longer than a minute drops the delay to 1 s whatever it was before.
    EXPECT_EQ(next_delay(60s, 61s), 1s);
    EXPECT_EQ(next_delay(60s, 60s + 1ms), 1s);
    EXPECT_EQ(next_delay(4s, 60s), 8s);  // exactly a minute is still short
    EXPECT_EQ(next_delay(1s, 90s), 1s);
}

TEST(DeviceConnectionPacing, JitterIsTheWallClocksMillisecondsModulo400) {
    using std::chrono::system_clock;
    const auto at = [](long long ms) { return system_clock::time_point(std::chrono::milliseconds(ms)); };
    EXPECT_EQ(jitter(at(1'700'000'000'123)), 123ms);
    EXPECT_EQ(jitter(at(1'700'000'000'399)), 399ms);
    EXPECT_EQ(jitter(at(1'700'000'000'400)), 0ms);
    EXPECT_EQ(jitter(at(1'700'000'000'999)), 199ms);
    EXPECT_EQ(jitter(at(0)), 0ms);
    // A plain C++ remainder would give -300 here; the result must not be negative.
    EXPECT_EQ(jitter(at(-1500)), 0ms);  // before the epoch
}

TEST(DeviceConnectionPacing, SilenceTextNamesTheLimitInSeconds) {
    EXPECT_EQ(silence_text(kSilenceLimit), "websocket silent for 90s, reconnecting");
    EXPECT_EQ(silence_text(2s), "websocket silent for 2s, reconnecting");
}

}  // namespace
}  // namespace wrenfold::analytics
