#include "game/downloader/reporter.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/recording_window.hpp"

namespace wrenfold::game::downloader::reporter {
namespace {

using namespace std::chrono_literals;
using Clock = SimpleProgressReporter::Clock;

// A reporter on a clock the test moves by hand.
struct Stepped {
    Clock::time_point now = Clock::time_point() + 1h;
    SimpleProgressReporter reporter;
    Stepped() {
        reporter.now = [this] { return now; };
    }
};

TEST(SimpleProgressReporter, StateChangesFollowTheirRules) {
    wrenfold::testing::ScopedRecordingWindow window;
    Stepped s;
    auto& r = s.reporter;
    r.progress(10);
    EXPECT_EQ(r.current_value, 10u);  // no maximum: no bound
    r.set_phase(DownloadPhase::Downloading, 100);
    EXPECT_EQ(r.current_value, 0u);
    r.progress(250);
    EXPECT_EQ(r.current_value, 100u);
    r.rewind(300);
    EXPECT_EQ(r.current_value, 0u);
    r.add_max(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(r.max_value, std::numeric_limits<std::uint64_t>::max());
    r.set_phase(DownloadPhase::Installing, 0);
    r.progress(std::numeric_limits<std::uint64_t>::max());
    r.progress(5);
    EXPECT_EQ(r.current_value, std::numeric_limits<std::uint64_t>::max());
}

TEST(SimpleProgressReporter, FineChangesAreThrottledPhasesAndDoneAreNot) {
    wrenfold::testing::ScopedRecordingWindow window;
    Stepped s;
    auto& r = s.reporter;
    r.done();  // before anything else: null
    r.set_phase(DownloadPhase::Downloading, 1000);
    s.now += 150ms;
    r.progress(1);  // a quiet period before: emits
    s.now += 30ms;
    r.progress(2);  // within 100 ms: kept
    r.set_item("https://a/x");
    s.now += 99ms;
    r.progress(3);  // 129 ms after the last emission: emits the sum and the item
    s.now += 10ms;
    r.set_item("https://a/x");  // the same item: nothing at all
    r.set_phase(DownloadPhase::Unpacking, 2);  // at once, whatever the throttle
    r.progress(1);  // right after a phase emission: kept
    r.done();
    EXPECT_EQ(window->payloads("downloader:progress"),
              (std::vector<std::string>{
                  "null",
                  R"({"max_value":1000,"current_value":0,"phase":"downloading","current_item":null})",
                  R"({"max_value":1000,"current_value":1,"phase":"downloading","current_item":null})",
                  R"({"max_value":1000,"current_value":6,"phase":"downloading","current_item":"https://a/x"})",
                  R"({"max_value":2,"current_value":0,"phase":"unpacking","current_item":null})",
                  "null",
              }));
    // done leaves the counters where they were.
    EXPECT_EQ(r.current_value, 1u);
}

TEST(SimpleProgressReporter, WithoutAWindowEveryAttemptStillRestartsTheWindow) {
    Stepped s;
    auto& r = s.reporter;
    r.progress(1);
    ASSERT_TRUE(r.last_emit);
    EXPECT_EQ(*r.last_emit, s.now);
    s.now += 50ms;
    r.progress(1);
    EXPECT_EQ(*r.last_emit, s.now - 50ms);
    r.done();
    EXPECT_EQ(r.current_value, 2u);
}

}  // namespace
}  // namespace wrenfold::game::downloader::reporter
