/*
 * Follows spawned tasks through each way they can end: a result, an exception, an abort, a dropped
 * or detached handle, and a stop of the runtime. The tests keep an `AbortHandle` or a shared flag
 * beside the task, because the task itself may already be moved, destroyed or detached when its
 * end is checked. Further tests cover the log lines of detached failures, the calls that are
 * refused on runtime threads, and the way blocking work moves to a pool and back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "support/log_capture.hpp"

namespace wrenfold::runtime::testing {
namespace {

namespace asio = boost::asio;

using RuntimeSpawn = RuntimeFixture;
using RuntimeLifecycle = RuntimeFixture;
using RuntimeBlocking = RuntimeFixture;

awaitable<int> answer_after(std::chrono::milliseconds delay, int value) {
    co_await sleep_for(delay);
    co_return value;
}

awaitable<int> fail_after(std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
    throw std::runtime_error("job failed");
}

// Sleeps until cancelled and records how it ended.
awaitable<void> sleep_forever(std::shared_ptr<std::atomic<bool>> saw_cancellation) {
    try {
        co_await sleep_for(std::chrono::hours(24));
    } catch (const boost::system::system_error& e) {
        // The flag is shared, so it can still be read after the coroutine's frame is gone. The
        // rethrow lets the task itself end as cancelled.
        if (is_aborted(e)) *saw_cancellation = true;
        throw;
    }
}

// Takes the task by value: the handle lives in this coroutine's frame for as long as the join is
// pending.
awaitable<void> join_sleeper(Task<void> sleeper) {
    co_await sleeper.join();
}

TEST_F(RuntimeSpawn, JoinAndWaitDeliverTheResultOrTheException) {
    EXPECT_EQ(spawn(answer_after(1ms, 42)).wait(), 42);
    EXPECT_THROW(spawn(fail_after(1ms)).wait(), std::runtime_error);
    // `wait()` blocks the test thread, while `join()` is awaited inside another task; both must
    // pass on results and exceptions alike.
    EXPECT_EQ(block_on(spawn(answer_after(1ms, 7)).join()), 7);
    EXPECT_THROW(block_on(spawn(fail_after(0ms)).join()), std::runtime_error);

    auto task = spawn(answer_after(0ms, 1));
    EXPECT_EQ(task.wait(), 1);
    EXPECT_TRUE(task.is_finished());
    // The first `wait()` took the result out, so the second has nothing to give and must throw
    // instead of blocking.
    EXPECT_THROW(task.wait(), std::logic_error) << "a result can be taken once";
}

TEST_F(RuntimeSpawn, AbortStopsASleepingTaskAndItsAwaiterSeesCancellation) {
    auto saw_cancellation = std::make_shared<std::atomic<bool>>(false);
    auto sleeper = spawn(sleep_forever(saw_cancellation));
    // Taken before the task is moved into the awaiter; from then on it is the test's only way to
    // reach the sleeper.
    AbortHandle registry_entry = sleeper.abort_handle();
    auto awaiter = spawn(join_sleeper(std::move(sleeper)));

    EXPECT_FALSE(registry_entry.is_finished());
    // Aborts the sleeper, not the awaiter, so the cancellation seen below has come through
    // `join()`.
    registry_entry.abort();
    try {
        awaiter.wait();
        FAIL() << "the awaiter should see the cancellation";
    } catch (const boost::system::system_error& e) {
        EXPECT_TRUE(is_aborted(e)) << e.what();
    }
    EXPECT_TRUE(*saw_cancellation);
    EXPECT_TRUE(registry_entry.is_finished());
    registry_entry.abort();  // harmless once finished
}

awaitable<void> set_after(std::chrono::milliseconds delay, std::shared_ptr<std::atomic<bool>> flag) {
    co_await sleep_for(delay);
    *flag = true;
}

TEST_F(RuntimeSpawn, DroppingAHandleAbortsTheTaskDetachingLetsItRun) {
    auto dropped_saw_cancellation = std::make_shared<std::atomic<bool>>(false);
    AbortHandle dropped;
    {
        // The handle goes out of scope at the closing brace without a detach, and that alone must
        // abort the task.
        auto task = spawn(sleep_forever(dropped_saw_cancellation));
        dropped = task.abort_handle();
    }
    auto detached_done = std::make_shared<std::atomic<bool>>(false);
    AbortHandle detached;
    {
        auto task = spawn(set_after(5ms, detached_done));
        detached = task.abort_handle();
        task.detach();
    }
    // Both `Task` objects are gone by now, so only the abort handles can tell when the tasks have
    // ended.
    block_on(until([&] { return dropped.is_finished() && detached.is_finished(); }));
    EXPECT_TRUE(*dropped_saw_cancellation);
    EXPECT_TRUE(*detached_done);
}

TEST_F(RuntimeSpawn, ADetachedTaskLogsItsFailureUnderItsOwnAreaAndMessage) {
    wrenfold::testing::LogCapture logs;
    const auto logged = [&](const std::string& text) { return logs.matching(text); };

    // Cancellation is how shutdown ends background work: never logged.
    auto sleeper = spawn(sleep_forever(std::make_shared<std::atomic<bool>>(false)));
    AbortHandle sleeping = sleeper.abort_handle();
    sleeper.detach("analytics", "Device connection failed: {}");
    sleeping.abort();

    // The area becomes the log target, and the text of the exception replaces the braces: "Start
    // event failed: job failed".
    spawn(fail_after(0ms)).detach("analytics", "Start event failed: {}");
    auto failed_first = spawn(fail_after(0ms));
    // Makes sure that the task has already failed, so that `detach` meets a finished task and not
    // one that will fail later.
    block_on(until([&] { return failed_first.is_finished(); }));
    failed_first.detach("profile", "Failed to refresh Microsoft accounts: {}");  // logged at once
    // Without arguments the failure falls back to the runtime's own target and a general message,
    // at error level instead of warning.
    spawn(fail_after(0ms)).detach();

    // The failures are logged from other threads, so the test polls for the lines. It also waits
    // for the sleeper to end, or the check that it logged nothing would come too early.
    block_on(until([&] {
        return !logged("Start event failed: job failed").empty() &&
               !logged("Failed to refresh Microsoft accounts: job failed").empty() &&
               !logged("A detached task failed: job failed").empty() && sleeping.is_finished();
    }));
    const auto start_event = logged("Start event failed: job failed");
    ASSERT_EQ(start_event.size(), 1u);
    EXPECT_EQ(start_event[0].target, "analytics");
    EXPECT_EQ(start_event[0].level, spdlog::level::warn);
    EXPECT_EQ(logged("Failed to refresh Microsoft accounts: job failed")[0].target, "profile");
    const auto plain = logged("A detached task failed: job failed");
    EXPECT_EQ(plain[0].target, "platform::runtime");
    EXPECT_EQ(plain[0].level, spdlog::level::err);
    EXPECT_TRUE(logged("Device connection failed").empty());
}

TEST_F(RuntimeSpawn, ALambdaKeepsItsCapturesWhileItsCoroutineRuns) {
    // Long enough not to fit the small buffer inside a string object, so the captured text lives
    // on the heap and depends on its owner staying alive.
    std::string expected(100, 'x');
    // The lambda is a temporary, and its coroutine reads `text` through the closure after the
    // sleep, so `spawn` has to keep the closure until the task ends.
    auto task = spawn([text = expected]() -> awaitable<std::string> {
        co_await sleep_for(2ms);
        co_return text + "!";
    });
    EXPECT_EQ(task.wait(), expected + "!");
}

// Runs as a task, so both blocking calls come from a runtime thread and must throw
// `std::logic_error` at once.
awaitable<void> stop_from_inside() {
    EXPECT_TRUE(on_runtime_thread());
    EXPECT_THROW(stop(), std::logic_error);
    auto other = spawn(answer_after(0ms, 1));
    EXPECT_THROW(other.wait(), std::logic_error) << "blocking a runtime thread could deadlock";
    co_return;
}

TEST_F(RuntimeLifecycle, RefusesToBlockOrStopOnItsOwnThreads) {
    EXPECT_GE(worker_count(), 2u);
    EXPECT_FALSE(on_runtime_thread());
    spawn(stop_from_inside()).wait();
}

// Ignores every cancellation, so only the end of the runtime can end it.
awaitable<void> ignore_cancellation() {
    // The filter maps each cancellation type to none, so the sleep below never hears of an abort.
    co_await asio::this_coro::reset_cancellation_state(
        [](asio::cancellation_type) { return asio::cancellation_type::none; });
    co_await sleep_for(std::chrono::hours(24));
}

TEST_F(RuntimeLifecycle, StopAbortsTasksAndRestartsCleanly) {
    auto saw_cancellation = std::make_shared<std::atomic<bool>>(false);
    auto cooperative = spawn(sleep_forever(saw_cancellation));
    auto stubborn = spawn(ignore_cancellation());
    AbortHandle kept = stubborn.abort_handle();

    // The cooperative task ends through its abort. The stubborn one outlasts the 50ms, and `stop`
    // must still return and leave it finished.
    stop(50ms);
    EXPECT_FALSE(is_running());
    EXPECT_TRUE(*saw_cancellation);
    // Both handles outlive the runtime and must still report an end, so that a later `wait()`
    // throws instead of blocking forever.
    for (auto* task : {&cooperative, &stubborn}) {
        EXPECT_TRUE(task->is_finished());
        try {
            task->wait();
            FAIL() << "a task ended by stop() reports cancellation";
        } catch (const boost::system::system_error& e) {
            EXPECT_TRUE(is_aborted(e)) << e.what();
        }
    }
    kept.abort();  // must not touch the destroyed io_context

    // The new runtime is the one that the fixture's TearDown stops.
    start();
    EXPECT_TRUE(is_running());
    EXPECT_EQ(spawn(answer_after(1ms, 5)).wait(), 5);
}

awaitable<void> check_blocking_threads() {
    EXPECT_TRUE(on_runtime_thread());
    const auto caller = std::this_thread::get_id();
    // The lambda looks at its own thread and returns what it saw, so the checks run back in the
    // coroutine.
    auto [on_pool, on_runtime, id] = co_await spawn_blocking(
        [] { return std::tuple(on_blocking_thread(), on_runtime_thread(), std::this_thread::get_id()); });
    EXPECT_TRUE(on_pool);
    EXPECT_FALSE(on_runtime);
    EXPECT_NE(id, caller);
    EXPECT_TRUE(on_runtime_thread()) << "the caller resumes on its own executor";

    bool ran = false;
    // Capturing a local by reference works because this coroutine stays suspended until the work
    // has ended.
    co_await spawn_blocking([&] { ran = true; });
    EXPECT_TRUE(ran);
    // An exception thrown on the pool thread must come out of the `co_await` with its type intact.
    EXPECT_THROW(co_await spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); }),
                 std::runtime_error);
}

TEST_F(RuntimeBlocking, RunsOnThePoolAndResumesOnTheRuntime) {
    block_on(check_blocking_threads());
}

}  // namespace
}  // namespace wrenfold::runtime::testing
