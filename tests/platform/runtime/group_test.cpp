/*
 * Checks that batches of coroutines overlap as far as they may, give their results in input order,
 * and end only once each started job has ended. The jobs report to shared atomic counters that the
 * tests read after the batch has returned or thrown, so a job that outlives its batch shows up as
 * a count that is not zero. Sleeps of a day stand for work that only cancellation can end, and a
 * rendezvous stands for work that only real overlap can finish. The last test aborts tasks from a
 * second thread while joint waits are being set up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/group.hpp"
#include "platform/runtime/runtime_test_support.hpp"

namespace wrenfold::runtime::testing {
namespace {

namespace asio = boost::asio;

using RuntimeBounded = RuntimeFixture;
using RuntimeJoinAll = RuntimeFixture;

// Concurrency seen by a batch of jobs.
struct Meter {
    // Goes back down through `Leave` in `metered_job`; the other three counters only grow.
    std::atomic<int> in_flight{0};
    std::atomic<int> peak{0};
    std::atomic<int> started{0};
    std::atomic<int> cancelled{0};

    void enter() {
        ++started;
        const int now = ++in_flight;
        // Raises `peak` without a lock. A failed exchange reloads `seen`, so the loop stops as
        // soon as another job has stored a higher peak: with `now` 3 and `seen` 2, a concurrent
        // store of 4 makes the exchange fail, `seen` becomes 4 and 3 is dropped.
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }
};

// One job of a batch: square `i` after a short sleep; fail for `fail_at`;
// sleep until cancelled for `hang_from` and beyond.
awaitable<int> metered_job(Meter& meter, int i, int fail_at, int hang_from) {
    meter.enter();
    // A destructor does the decrement so that a return, a failure and a cancellation all count the
    // job out.
    struct Leave {
        Meter& m;
        ~Leave() { --m.in_flight; }
    } leave{meter};
    try {
        // A `hang_from` of 0 makes each job hang, while 1 << 30 lies above every index used here
        // and makes none hang.
        co_await sleep_for(i >= hang_from ? std::chrono::milliseconds(std::chrono::hours(24)) : 2ms);
    } catch (const boost::system::system_error& e) {
        // Counted and then rethrown, so that the batch still sees the job end as cancelled.
        if (is_aborted(e)) ++meter.cancelled;
        throw;
    }
    // Thrown after the sleep, so the failing job suspends at least once and its neighbours get a
    // chance to start.
    if (i == fail_at) throw std::runtime_error("item " + std::to_string(i) + " failed");
    co_return i* i;
}

std::vector<int> indices(int n) {
    std::vector<int> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
    return v;
}

// `allowed` is the highest peak accepted: the limit, but no less than 1 and no more than is useful
// for the count. Ten jobs under a limit of 50 can reach 10 at most, and limits of 0 and -3 must
// still run all twelve jobs, one at a time. An empty input must give an empty result.
TEST_F(RuntimeBounded, NeverExceedsTheLimitAndKeepsInputOrder) {
    struct Case {
        int count;
        std::ptrdiff_t limit;
        int allowed;
    };
    for (const Case c : {Case{0, 4, 1}, Case{1, 4, 1}, Case{20, 1, 1}, Case{40, 4, 4}, Case{10, 50, 10},
                         Case{12, 0, 1}, Case{12, -3, 1}}) {
        SCOPED_TRACE(::testing::Message() << "count " << c.count << ", limit " << c.limit);
        Meter meter;
        auto job = [&meter](int i) { return metered_job(meter, i, -1, 1 << 30); };
        auto squares = block_on(run_bounded(indices(c.count), c.limit, job));
        ASSERT_EQ(squares.size(), static_cast<std::size_t>(c.count));
        for (int i = 0; i < c.count; ++i) EXPECT_EQ(squares[static_cast<std::size_t>(i)], i * i);
        // Only an upper bound, as short sleeps do not guarantee overlap; RunsUpToTheLimitAtOnce
        // covers the other direction.
        EXPECT_LE(meter.peak.load(), c.allowed);
        EXPECT_EQ(meter.started.load(), c.count);
    }
}

// Holds until `wanted` jobs run at once: only a runner that really overlaps them gets past.
awaitable<void> rendezvous(std::atomic<int>& arrived, int wanted) {
    // Counted before the wait, because each job waits for the others' arrivals and would otherwise
    // never see them.
    ++arrived;
    co_await until([&] { return arrived.load() >= wanted; });
}

TEST_F(RuntimeBounded, RunsUpToTheLimitAtOnce) {
    std::atomic<int> arrived{0};
    // These jobs take no item and return nothing. If only four of the five ran at once, `arrived`
    // would stay at 4 and the deadline in `block_on` would fail the test.
    std::vector<std::function<awaitable<void>()>> jobs(5, [&] { return rendezvous(arrived, 5); });
    block_on(run_bounded(jobs, 5));
    EXPECT_EQ(arrived.load(), 5);
}

TEST_F(RuntimeBounded, AFailingJobCancelsTheRestAndIsRethrown) {
    Meter meter;
    // Items 0 and 1 would sleep for a day; item 2 fails; items 3.. must never start.
    auto job = [&meter](int i) { return metered_job(meter, i, 2, 0 == i || 1 == i ? 0 : 1 << 30); };
    try {
        block_on(run_bounded(indices(10), 3, job));
        FAIL() << "the failure should propagate";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "item 2 failed");
    }
    // Items 0 to 2 fill the three slots, and no slot frees up before item 2 fails, so a count of 4
    // would mean that an item started after the failure.
    EXPECT_EQ(meter.started.load(), 3);
    EXPECT_EQ(meter.cancelled.load(), 2);
    EXPECT_EQ(meter.in_flight.load(), 0) << "every job ended before the batch did";
}

TEST_F(RuntimeBounded, SettledGivesEveryItemItsOutcome) {
    auto job = [](int i) -> awaitable<int> {
        co_await sleep_for(1ms);
        // Items 0, 3 and 6 fail. With a limit of 2 the later items can only run if a failure
        // leaves the rest of the batch alone.
        if (i % 3 == 0) throw std::runtime_error("item " + std::to_string(i));
        co_return i * 10;
    };
    auto outcomes = block_on(run_bounded_settled(indices(9), 2, job));
    ASSERT_EQ(outcomes.size(), 9u);
    for (int i = 0; i < 9; ++i) {
        const auto& outcome = outcomes[static_cast<std::size_t>(i)];
        if (i % 3 == 0) {
            ASSERT_FALSE(outcome.has_value()) << i;
            // The error side holds the exception itself, so its type survives until the caller
            // rethrows it.
            EXPECT_THROW(std::rethrow_exception(outcome.error()), std::runtime_error);
        } else {
            ASSERT_TRUE(outcome.has_value()) << i;
            EXPECT_EQ(*outcome, i * 10);
        }
    }
}

// A cancelled caller must end as cancelled in both variants: the settled one may not turn its own
// cancellation into a list of outcomes.
TEST_F(RuntimeBounded, CancellingTheCallerEndsEveryJobFirst) {
    for (const bool settled : {false, true}) {
        SCOPED_TRACE(settled ? "settled" : "fail fast");
        Meter meter;
        auto job = [&meter](int i) { return metered_job(meter, i, -1, 0); };
        auto batch =
            settled ? spawn([&]() -> awaitable<void> { co_await run_bounded_settled(indices(8), 4, job); })
                    : spawn([&]() -> awaitable<void> { co_await run_bounded(indices(8), 4, job); });
        // Aborting earlier could catch the batch with fewer than four jobs started, and the count
        // of 4 below would not hold.
        block_on(until([&] { return meter.in_flight.load() == 4; }));
        batch.abort();
        try {
            batch.wait();
            FAIL() << "the batch should end cancelled";
        } catch (const boost::system::system_error& e) {
            EXPECT_TRUE(is_aborted(e)) << e.what();
        }
        EXPECT_EQ(meter.in_flight.load(), 0);
        // The four items still queued must not take the slots that the cancelled ones give up.
        EXPECT_EQ(meter.started.load(), 4);
    }
}

awaitable<std::string> word_when_all_arrived(std::atomic<int>& arrived) {
    co_await rendezvous(arrived, 3);
    co_return "three";
}

awaitable<int> number_when_all_arrived(std::atomic<int>& arrived) {
    co_await rendezvous(arrived, 3);
    co_return 3;
}

TEST_F(RuntimeJoinAll, RunsTogetherAndGivesATuple) {
    std::atomic<int> arrived{0};
    // Each of the three raises `arrived` once and waits for 3, so running them one after another
    // would never finish. The void member fills its place in the tuple with a `std::monostate`.
    auto [word, number, nothing] = block_on(
        join_all(word_when_all_arrived(arrived), number_when_all_arrived(arrived), rendezvous(arrived, 3)));
    EXPECT_EQ(word, "three");
    EXPECT_EQ(number, 3);
    EXPECT_EQ(nothing, std::monostate{});
}

TEST_F(RuntimeJoinAll, TheFirstFailureCancelsTheOthersAndIsRethrownAfterThem) {
    Meter meter;
    try {
        // Jobs 0 and 2 sleep for a day and job 1 fails after 2ms, so the call can end in time only
        // by cancelling the other two.
        block_on(join_all(metered_job(meter, 0, -1, 0), metered_job(meter, 1, 1, 1 << 30),
                          metered_job(meter, 2, -1, 0)));
        FAIL() << "the failure should propagate";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "item 1 failed");
    }
    EXPECT_EQ(meter.cancelled.load(), 2);
    EXPECT_EQ(meter.in_flight.load(), 0);
}

// A member of a joint wait that any abort may hit, even before its body starts.
struct Members {
    std::atomic<int> running{0};
    std::atomic<int> ended{0};
};

awaitable<int> member(std::shared_ptr<Members> m, bool suspends) {
    ++m->running;
    struct Leave {
        Members& m;
        ~Leave() { --m.running; }
    } leave{*m};
    // Gives an abort a point to strike at in the middle of the body; the member that does not
    // suspend runs through in one go.
    if (suspends) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Reached only by a member that ran to its end, unlike the decrement of `running`.
    ++m->ended;
    co_return 1;
}

awaitable<void> joint_round(std::shared_ptr<Members> m, std::atomic<int>& faults) {
    try {
        auto [a, b, c] = co_await join_all(member(m, true), member(m, false), member(m, true));
        // Each member returns 1, so a full result adds up to 3.
        if (a + b + c != 3 || m->ended != 3) ++faults;  // a whole result from every member
    } catch (const boost::system::system_error& e) {
        if (!is_aborted(e)) ++faults;
    }
    if (m->running != 0) ++faults;  // the wait ended before a member did
}

TEST_F(RuntimeJoinAll, AbortsAtAnyMomentNeverEndTheWaitBeforeItsMembers) {
    // Members start on the thread that spawns them, so an abort can reach
    // one while it is being spawned, or before its body has run at all.
    std::atomic<bool> done{false};
    std::thread aborter([&] {
        while (!done) {
            detail::abort_all_tasks();
            std::this_thread::yield();
        }
    });
    std::atomic<int> faults{0};
    for (int round = 0; round < 2000; ++round) {
        try {
            // Fresh counters for each round keep one round's members out of the next round's
            // checks.
            spawn(joint_round(std::make_shared<Members>(), faults)).wait();
        } catch (const boost::system::system_error& e) {
            // The abort may hit the round's own task before `joint_round` can catch it, so a
            // cancelled wait is a valid end here.
            EXPECT_TRUE(is_aborted(e)) << e.what();
        }
    }
    // The aborter has to be joined before its `std::thread` is destroyed and before the fixture
    // stops the runtime.
    done = true;
    aborter.join();
    EXPECT_EQ(faults.load(), 0);
}

}  // namespace
}  // namespace wrenfold::runtime::testing
