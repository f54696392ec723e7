/*
 * Tests the coroutine mutex and the once-only cell under contention, failure and cancellation. The
 * mutex tests let tasks queue behind a held lock and then compare who got in, in which order and
 * on which threads. The cell tests pass a counting initialiser to several callers, and the value
 * it returns tells which attempt produced it. Where the outcome depends on who came first, a test
 * polls a counter until the earlier step has happened before it takes the next one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/async_once_cell.hpp"
#include "platform/runtime/group.hpp"
#include "platform/runtime/runtime_test_support.hpp"

namespace wrenfold::runtime::testing {
namespace {

namespace asio = boost::asio;

using RuntimeMutex = RuntimeFixture;
using RuntimeOnceCell = RuntimeFixture;

// `counter` is deliberately not atomic, so a gap in the mutual exclusion can lose updates, while
// `inside` and `overlapped` catch two holders directly.
struct Shared {
    AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    long counter = 0;  // guarded by `mutex` alone
    std::mutex threads_mutex;
    std::set<std::thread::id> threads;
};

awaitable<void> increment_under_lock(Shared& shared, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto guard = co_await shared.mutex.lock();
        if (++shared.inside != 1) shared.overlapped = true;
        {
            // The set has a lock of its own so that the record does not rely on the mutex under
            // test. The scope ends before the suspension below, since a `std::mutex` must be
            // unlocked by the thread that locked it.
            std::lock_guard lock(shared.threads_mutex);
            shared.threads.insert(std::this_thread::get_id());
        }
        // Read and write are split around the suspension: if two tasks held the lock together,
        // both could read 7 and both store 8, and the final total would come out short.
        const long before = shared.counter;
        // Suspend inside the critical section, so that other threads get the chance to barge in.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        shared.counter = before + 1;
        --shared.inside;
    }
}

TEST_F(RuntimeMutex, ExcludesManyTasksOnManyThreads) {
    Shared shared;
    constexpr int kTasks = 32, kRounds = 100;
    // Two io_contexts with a thread each, the tasks spread over both: the
    // lock passes between threads whatever a scheduler would have chosen.
    asio::io_context one(1), other(1);
    asio::io_context* contexts[2] = {&one, &other};
    // The guards keep both `run()` calls going until the last task has finished, whichever context
    // it belongs to.
    auto guards = std::make_pair(asio::make_work_guard(one), asio::make_work_guard(other));
    std::atomic<int> left{kTasks};
    std::atomic<int> failed{0};
    for (int i = 0; i < kTasks; ++i) {
        asio::co_spawn(*contexts[i % 2], increment_under_lock(shared, kRounds), [&](std::exception_ptr e) {
            if (e) ++failed;
            // The handlers run on both threads, but the atomic decrement lets exactly one of them
            // see 0 and release the guards.
            if (--left == 0) {
                guards.first.reset();
                guards.second.reset();
            }
        });
    }
    // The tasks were only queued so far; both contexts begin to work through them here.
    std::thread first([&] { one.run(); });
    std::thread second([&] { other.run(); });
    first.join();
    second.join();
    EXPECT_EQ(failed, 0);
    // 32 tasks of 100 rounds make 3200. The joins above order this plain read after every write.
    EXPECT_EQ(shared.counter, kTasks * kRounds);
    EXPECT_FALSE(shared.overlapped);
    EXPECT_EQ(shared.threads.size(), 2u);
    EXPECT_FALSE(shared.mutex.is_locked());
}

awaitable<void> lock_and_record(AsyncMutex& mutex, std::vector<int>& order, int id) {
    auto guard = co_await mutex.lock();
    order.push_back(id);
}

TEST_F(RuntimeMutex, HandsTheLockOverInArrivalOrder) {
    AsyncMutex mutex;
    std::vector<int> order;
    // Taken up front so that each waiter has to queue.
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(mutex.try_lock());
    std::vector<Task<void>> waiters;
    for (int id = 0; id < 6; ++id) {
        waiters.push_back(spawn(lock_and_record(mutex, order, id)));
        // Waits until this waiter is in the queue before spawning the next. Otherwise the
        // scheduler, not the loop, would decide the order of arrival.
        block_on(until([&] { return mutex.waiting() == static_cast<std::size_t>(id + 1); }));
    }
    held.unlock();
    for (auto& waiter : waiters) waiter.wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_FALSE(mutex.is_locked());
}

TEST_F(RuntimeMutex, CancellingAWaitingLockRemovesTheWaiter) {
    AsyncMutex mutex;
    std::vector<int> order;
    auto held = mutex.try_lock();
    // Id 1 queues first, so it is next in line for the lock when it is cancelled.
    auto cancelled = spawn(lock_and_record(mutex, order, 1));
    block_on(until([&] { return mutex.waiting() == 1; }));
    auto second = spawn(lock_and_record(mutex, order, 2));
    block_on(until([&] { return mutex.waiting() == 2; }));

    cancelled.abort();
    try {
        cancelled.wait();
        FAIL() << "the waiting lock should end cancelled";
    } catch (const boost::system::system_error& e) {
        EXPECT_TRUE(is_aborted(e)) << e.what();
    }
    // Checked while the lock is still held: the cancelled waiter must leave the queue by itself,
    // not when its turn comes.
    EXPECT_EQ(mutex.waiting(), 1u);
    held.unlock();
    second.wait();
    EXPECT_EQ(order, std::vector<int>{2}) << "the lock went past the cancelled waiter";
    EXPECT_FALSE(mutex.is_locked());
}

struct Init {
    std::atomic<int> calls{0};
    std::atomic<bool> fail{false};
    std::chrono::milliseconds delay{10ms};
    // Callers that have asked the cell; the first attempt ends only once this
    // many have, so that a late caller on a busy machine cannot start a second.
    std::atomic<int> asked{0};
    // Zero lets an attempt go ahead without waiting for callers.
    int wait_for_callers = 0;

    awaitable<int> run() {
        const int call = ++calls;
        co_await until([&] { return asked.load() >= wait_for_callers; });
        co_await sleep_for(delay);
        // Read after the delay, so `fail` decides how an attempt ends, not whether it starts.
        if (fail) throw std::runtime_error("attempt " + std::to_string(call) + " failed");
        // The number of the attempt is part of the value: 101 comes from the first, 102 from the
        // second.
        co_return 100 + call;
    }
};

awaitable<const int*> get_value(AsyncOnceCell<int>& cell, Init& init) {
    // Counted before the cell is asked, because the attempt that this call may start waits for the
    // count.
    ++init.asked;
    int& value = co_await cell.get_or_init([&] { return init.run(); });
    // Returns the address so that the tests can tell one shared object from equal copies.
    co_return &value;
}

TEST_F(RuntimeOnceCell, ConcurrentCallersShareOneInitialisation) {
    AsyncOnceCell<int> cell;
    Init init;
    // Only the number of elements matters; the callers ignore their items.
    std::vector<int> callers(16);
    auto values = block_on(run_bounded(callers, 16, [&](int) { return get_value(cell, init); }));
    EXPECT_EQ(init.calls.load(), 1);
    for (const int* value : values) EXPECT_EQ(value, cell.get());
    EXPECT_EQ(*cell.get(), 101);
    // A call after the initialisation gets the stored value, and the count of calls stays at 1.
    EXPECT_EQ(*block_on(get_value(cell, init)), 101);
    EXPECT_EQ(init.calls.load(), 1);
}

TEST_F(RuntimeOnceCell, AFailedAttemptFailsItsCallersAndTheNextCallRetries) {
    AsyncOnceCell<int> cell;
    Init init;
    init.fail = true;
    // All eight must have asked before the attempt fails, or a late one would start a second
    // attempt and `calls` would not be 1.
    init.wait_for_callers = 8;
    init.delay = 200ms;  // time for the last caller to reach the cell's queue
    std::vector<int> callers(8);
    auto outcomes = block_on(run_bounded_settled(callers, 8, [&](int) { return get_value(cell, init); }));
    EXPECT_EQ(init.calls.load(), 1);
    for (const auto& outcome : outcomes) {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_THROW(std::rethrow_exception(outcome.error()), std::runtime_error);
    }
    EXPECT_EQ(cell.get(), nullptr);

    init.fail = false;
    // The failed attempt counted as the first, so the retry gives 100 + 2.
    EXPECT_EQ(*block_on(get_value(cell, init)), 102);
    EXPECT_EQ(init.calls.load(), 2);
}

TEST_F(RuntimeOnceCell, ACancelledInitialiserLetsAWaiterTryAgain) {
    AsyncOnceCell<int> cell;
    Init init;
    init.delay = std::chrono::hours(24);
    auto first = spawn(get_value(cell, init));
    // The first caller must own the running attempt before the second comes along, so that the
    // abort hits the initialiser.
    block_on(until([&] { return init.calls.load() == 1; }));
    init.delay = 1ms;
    auto second = spawn(get_value(cell, init));
    first.abort();
    EXPECT_THROW(first.wait(), boost::system::system_error);
    EXPECT_EQ(*second.wait(), 102) << "the waiter ran the second attempt instead of failing";
}

}  // namespace
}  // namespace wrenfold::runtime::testing
