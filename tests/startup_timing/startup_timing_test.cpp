/*
 * These tests pin down how startup milestones are recorded, ordered and printed. Most cases build
 * their own Recorder and feed it fixed times or marks from several threads, so they share no
 * state. The last two go through the process-wide functions, where init() has to come before
 * mark() for a mark to be kept; one of them runs in a child process because that state outlives a
 * single test.
 */
#include "startup_timing/startup_timing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/log_capture.hpp"

namespace wrenfold::startup_timing {
namespace {

using namespace std::chrono_literals;

TEST(StartupTimingNames, AreTheFifteenFixedNames) {
    EXPECT_EQ(name(Milestone::SentryInit), "sentry_init");
    EXPECT_EQ(name(Milestone::ProfilesConfigLoaded), "profiles_config_loaded");
    EXPECT_EQ(name(Milestone::OauthServerBound), "oauth_server_bound");
    EXPECT_EQ(name(Milestone::LauncherStartEmitted), "launcher_start_emitted");
    // Milestones are numbered from 0, so 14 for the last one means fifteen in total. The loop
    // below then catches an enumerator that was added without a name.
    EXPECT_EQ(static_cast<int>(Milestone::LauncherStartEmitted), 14);
    for (std::size_t i = 0; i < kMilestoneCount; ++i) EXPECT_NE(name(static_cast<Milestone>(i)), "unknown");
}

// Gaps come from the full-precision times and are cut to whole milliseconds afterwards. The entry
// at 20 ms follows one at 12.999999 ms, so its gap is 7.000001 ms and prints as 7, not 20 - 12 =
// 8. Likewise 2000 - 30.7 = 1969.3 gives 1969. The first entry's gap equals its own time.
TEST(StartupTimingRecorder, SortsByTimeKeepingRecordingOrderOfTies) {
    Recorder r;
    r.record(Milestone::BuilderStart, 30'700'000ns);  // a slow thread appends late
    r.record(Milestone::SentryInit, 12'999'999ns);
    r.record(Milestone::VersionsRepoFetched, 20ms);
    r.record(Milestone::ProfilesConfigLoaded, 20ms);
    r.record(Milestone::VersionsRepoFetched, 2'000'000'000ns);  // marked again by a later refresh

    const std::vector<TimingSpan> expected{
        {"sentry_init", 12, 12},   {"versions_repo_fetched", 20, 7},      {"profiles_config_loaded", 20, 0},
        {"builder_start", 30, 10}, {"versions_repo_fetched", 2000, 1969},
    };
    EXPECT_EQ(r.timeline(), expected);
    EXPECT_TRUE(Recorder().timeline().empty());
}

TEST(StartupTimingRecorder, TimelineIsAJsonArrayOfSpans) {
    Recorder r;
    r.record(Milestone::SentryInit, 12ms);
    EXPECT_EQ(json::to_text(r.timeline()), R"([{"name":"sentry_init","at_ms":12,"since_previous_ms":12}])");
}

TEST(StartupTimingRecorder, MarksFromManyThreadsAreAllKept) {
    Recorder r;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) r.mark(Milestone::MsaRefreshed);
        });
    for (auto& t : threads) t.join();
    const auto spans = r.timeline();
    ASSERT_EQ(spans.size(), 800u);
    // Neighbours may share a millisecond, so the check allows equal times and only rules out going
    // backwards.
    for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].at_ms, spans[i].at_ms);
}

// The name is padded to 24 columns and the time right-aligned in 6, with one space between.
// Neither width cuts: the 30-letter name and the 8-digit time push the line wider.
TEST(StartupTimingLine, PadsTheNameAndRightAlignsTheTime) {
    const struct {
        TimingSpan span;
        const char* line;
    } cases[] = {
        // 11 letters, 13 spaces of padding, the separator, 4 spaces of alignment.
        {{"sentry_init", 12, 12},
         "startup: sentry_init"
         "             "
         " "
         "    12 ms (+12 ms)"},
        {{"launcher_start_emitted", 1500, 3}, "startup: launcher_start_emitted     1500 ms (+3 ms)"},
        {{"builder_start", 12345678, 0}, "startup: builder_start            12345678 ms (+0 ms)"},
        {{"a_name_longer_than_twenty_four", 1, 1},
         "startup: a_name_longer_than_twenty_four      1 ms (+1 ms)"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_line(c.span), c.line);
}

// The process-wide recorder in a process of its own, so that nothing else has
// started it.
TEST(StartupTimingProcess, DropsMarksBeforeInitAndKeepsTheFirstStart) {
    // The threadsafe style starts the test binary afresh for the child, so marks and init() calls
    // from other tests cannot leak in.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each exit code tells which check failed. The 5 ms sleep lies between the two init() calls,
    // so a second call that restarted the clock could leave the later mark below 5 ms and end in
    // code 3.
    EXPECT_EXIT(
        {
            mark(Milestone::SentryInit);
            if (!timeline().empty() || is_initialized()) std::_Exit(1);
            init();
            mark(Milestone::SentryInit);
            std::this_thread::sleep_for(5ms);
            init();  // keeps the first start instant and the marks
            mark(Milestone::ProfilesConfigLoaded);
            const auto spans = timeline();
            if (spans.size() != 2 || spans[0].name != "sentry_init") std::_Exit(2);
            if (spans[1].name != "profiles_config_loaded" || spans[1].at_ms < 5) std::_Exit(3);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(StartupTimingProcess, LogsOneInfoLinePerEntry) {
    init();
    mark(Milestone::WindowReady);
    mark(Milestone::LauncherStartEmitted);
    wrenfold::testing::LogCapture capture;
    log_timeline();
    // Other tests in this process may have added marks, so the log is compared with the current
    // timeline, not a fixed count.
    const auto spans = timeline();
    const auto records = capture.records();
    ASSERT_EQ(records.size(), spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
        EXPECT_EQ(records[i].target, "Wrenfold::startup_timing");
        EXPECT_EQ(records[i].level, spdlog::level::info);
        EXPECT_EQ(records[i].message, format_line(spans[i]));
    }
    EXPECT_FALSE(capture.matching("startup: launcher_start_emitted   ").empty());
}

}  // namespace
}  // namespace wrenfold::startup_timing
