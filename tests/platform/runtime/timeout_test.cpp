/*
 * Runs coroutines through with_timeout and checks which outcome reaches the caller: the body's
 * value, the body's own exception, or TimeoutError. One-hour delays stand for the side that has to
 * lose the race, so waiting for the wrong one would stall the run. The last test cancels the
 * calling task from outside and expects an abort error instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ratio>
#include <stdexcept>

#include "platform/runtime/runtime_test_support.hpp"

namespace wrenfold::runtime::testing {
namespace {

using RuntimeTimeout = RuntimeFixture;

awaitable<int> value_after(std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
    co_return 1;
}

awaitable<int> fail_now() {
    throw std::invalid_argument("bad input");
    // Never reached, but it makes the function a coroutine. Without it the throw would leave the
    // plain call before with_timeout was entered.
    co_return 0;
}

static_assert(std::is_base_of_v<Error, TimeoutError>);

TEST_F(RuntimeTimeout, TheDeadlineCancelsTheBodyOrLetsItsOutcomeThrough) {
    EXPECT_EQ(block_on(with_timeout(value_after(1ms), std::chrono::hours(1))), 1);
    EXPECT_THROW(block_on(with_timeout(value_after(std::chrono::hours(1)), 20ms)), TimeoutError);
    // A negative duration is a deadline already past, not the absence of one.
    EXPECT_THROW(block_on(with_timeout(value_after(std::chrono::hours(1)), -5s)), TimeoutError);
    // A body that fails at once is not held until the deadline, nor reported as a timeout.
    EXPECT_THROW(block_on(with_timeout(fail_now(), std::chrono::hours(1))), std::invalid_argument);
    EXPECT_THROW(block_on(with_timeout(sleep_for(std::chrono::hours(1)), 10ms)), TimeoutError);
}

TEST_F(RuntimeTimeout, ADurationBeyondTheClockMeansNoDeadline) {
    using Clock = std::chrono::steady_clock;
    EXPECT_EQ(block_on(with_timeout(value_after(5ms), std::chrono::hours::max())), 1);
    EXPECT_EQ(block_on(with_timeout(value_after(5ms), Clock::duration::max())), 1);
    EXPECT_EQ(block_on(with_timeout(value_after(5ms), std::chrono::duration<double>(1e300))), 1);
    // sleep_for of such a duration sleeps, it does not wrap around and return at once.
    EXPECT_THROW(block_on(with_timeout(sleep_for(std::chrono::years::max()), 10ms)), TimeoutError);

    EXPECT_FALSE(detail::deadline_after(std::chrono::seconds::max()));
    // This duration fits the clock, but adding the present time T gives max - T/2 + T, which is
    // T/2 too far.
    EXPECT_FALSE(detail::deadline_after(Clock::duration::max() - (Clock::now().time_since_epoch() / 2)));
    // The largest count of picoseconds is only about 9.2 million seconds, some 106 days, so a
    // deadline exists.
    EXPECT_TRUE(detail::deadline_after(std::chrono::duration<long long, std::pico>::max()));
    // 1000 hours is 3.6e15 ns, far beyond a 32-bit unsigned count, so the conversion must not
    // happen in the source's type.
    EXPECT_TRUE(detail::deadline_after(std::chrono::duration<unsigned, std::ratio<3600>>(1000)));
}

awaitable<int> guarded_sleep() {
    co_return co_await with_timeout(value_after(std::chrono::hours(1)), std::chrono::hours(1));
}

TEST_F(RuntimeTimeout, CancellingTheCallerIsCancellationNotATimeout) {
    auto task = spawn(guarded_sleep());
    task.abort();
    try {
        task.wait();
        FAIL() << "the task should end cancelled";
    } catch (const TimeoutError&) {
        FAIL() << "cancellation reported as a timeout";
    } catch (const boost::system::system_error& e) {
        EXPECT_TRUE(is_aborted(e)) << e.what();
    }
}

}  // namespace
}  // namespace wrenfold::runtime::testing
