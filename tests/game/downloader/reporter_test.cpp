#include "game/downloader/reporter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "support/recording_window.hpp"

namespace wrenfold::game::downloader::reporter {
namespace {

using namespace std::chrono_literals;
using Clock = SimpleProgressReporter::Clock;

// A reporter on a clock the test moves by hand, whose timers fire when the
// test says.
struct Stepped {
    Clock::time_point now = Clock::time_point() + 1h;
    SimpleProgressReporter reporter;
    std::vector<std::pair<Clock::duration, std::function<void()>>> timers;
    Stepped() {
        reporter.now = [this] { return now; };
        reporter.later = [this](Clock::duration d, std::function<void()> f) { timers.emplace_back(d, std::move(f)); };
    }
    void fire() {
        auto due = std::move(timers);
        timers.clear();
        for (auto& [d, f] : due) f();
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

// What the page was last told stays to be asked again, held changes included,
// until the end clears it.
TEST(SimpleProgressReporter, TheLastStateSentStaysToBeAsked) {
    wrenfold::testing::ScopedRecordingWindow window;
    Stepped s;
    auto& r = s.reporter;
    r.done();
    EXPECT_EQ(last_progress(), "null");
    r.set_phase(DownloadPhase::Downloading, 1000);
    s.now += 150ms;
    r.progress(40);
    s.now += 10ms;
    r.progress(2);  // held
    EXPECT_EQ(last_progress(), R"({"max_value":1000,"current_value":40,"phase":"downloading","current_item":null})");
    s.fire();
    EXPECT_EQ(last_progress(), R"({"max_value":1000,"current_value":42,"phase":"downloading","current_item":null})");
    EXPECT_EQ(last_progress(), window->payloads("downloader:progress").back());
    r.done();
    EXPECT_EQ(last_progress(), "null");
}

// The end of a burst: what the throttle held goes out once its 100 ms are
// over, unless something newer or the end went out first.
TEST(SimpleProgressReporter, AHeldChangeGoesOutWhenItsWindowIsOver) {
    wrenfold::testing::ScopedRecordingWindow window;
    Stepped s;
    auto& r = s.reporter;
    r.set_phase(DownloadPhase::Downloading, 1000);
    s.now += 30ms;
    r.progress(5);
    s.now += 10ms;
    r.progress(6);  // one timer for the whole burst
    ASSERT_EQ(s.timers.size(), 1u);
    EXPECT_EQ(s.timers[0].first, 70ms);
    s.fire();
    const std::string eleven = R"({"max_value":1000,"current_value":11,"phase":"downloading","current_item":null})";
    EXPECT_EQ(window->payloads("downloader:progress").back(), eleven);
    EXPECT_EQ(window->payloads("downloader:progress").size(), 2u);

    // Held, then the end: the timer sends nothing after it.
    s.now += 150ms;
    r.progress(1);
    s.now += 10ms;
    r.progress(1);
    r.done();
    s.fire();
    EXPECT_EQ(window->payloads("downloader:progress").back(), "null");
    // Held, then the reporter goes: nothing after it either.
    auto gone = std::make_unique<SimpleProgressReporter>();
    std::vector<std::function<void()>> timers;
    gone->now = [&] { return s.now; };
    gone->later = [&](Clock::duration, std::function<void()> f) { timers.push_back(std::move(f)); };
    gone->progress(1);
    gone->progress(1);
    ASSERT_EQ(timers.size(), 1u);
    const auto before = window->payloads("downloader:progress").size();
    gone.reset();
    timers[0]();
    EXPECT_EQ(window->payloads("downloader:progress").size(), before);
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
