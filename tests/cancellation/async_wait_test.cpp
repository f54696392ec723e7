/*
 * Checks the ways in which a coroutine waiting on a CancelWatch can finish: by a cancel, by the
 * end of the registration, or by cancellation of the coroutine itself. The tests spawn a coroutine
 * on a local io_context, drive it with poll or run on the test thread, and read a local variable
 * that the coroutine wrote through a pointer. Those locals must outlive the run. They need no
 * lock, because the coroutine resumes on the thread that runs the io_context.
 */
#include "cancellation/async_wait.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wrenfold::cancellation {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Work that would take far longer than any test, unless stopped.
asio::awaitable<void> endless_work() {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> work_until_cancelled(CancelWatch watch, bool* stopped) {
    // `||` finishes when one side succeeds and cancels the other, so the hour-long timer is
    // dropped as soon as the watch fires.
    co_await (endless_work() || until_cancelled(std::move(watch)));
    *stopped = true;
}

enum class Outcome { Pending, Cancelled, Ended, Aborted };

asio::awaitable<void> wait_only(CancelWatch watch, Outcome* outcome) {
    // True means cancelled and false means ended, while an abort arrives as an exception. Other
    // system errors leave the outcome at Pending, which then fails the test's check.
    try {
        *outcome = co_await until_cancelled(std::move(watch)) ? Outcome::Cancelled : Outcome::Ended;
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) *outcome = Outcome::Aborted;
    }
}

TEST(CancellationAsyncWait, ACancelFromAnotherThreadStopsTheWork) {
    Registry registry;
    auto reg = registry.register_operation("download:1");
    asio::io_context io;
    bool stopped = false;
    asio::co_spawn(io, work_until_cancelled(reg.watch(), &stopped), asio::detached);
    // This cancel may come before the coroutine starts to wait or during the wait. Both orders
    // must stop the work, so nothing synchronises them.
    std::thread canceller([&] { registry.cancel("download:1"); });
    io.run();  // returns once the work has ended
    canceller.join();
    EXPECT_TRUE(stopped);
}

TEST(CancellationAsyncWait, CompletesAtOnceForAFlagAlreadySet) {
    Registry registry;
    auto reg = registry.register_operation("x");
    registry.cancel("x");
    asio::io_context io;
    auto outcome = Outcome::Pending;
    asio::co_spawn(io, wait_only(reg.watch(), &outcome), asio::detached);
    io.run();
    EXPECT_EQ(outcome, Outcome::Cancelled);
}

TEST(CancellationAsyncWait, TheRegistrationsEndWakesItsWaiterWithoutACancel) {
    Registry registry;
    auto reg = registry.register_operation("import:curseforge");
    const CancelWatch watch = reg.watch();
    asio::io_context io;
    auto outcome = Outcome::Pending;
    asio::co_spawn(io, wait_only(watch, &outcome), asio::detached);
    // poll runs what is ready without blocking, which brings the coroutine to its wait. Pending
    // then shows that it really is suspended.
    io.poll();
    EXPECT_EQ(outcome, Outcome::Pending);
    // The operation ends on its own thread; the waiter must not wait for ever.
    std::thread operation([&] { reg.reset(); });
    io.run();
    operation.join();
    EXPECT_EQ(outcome, Outcome::Ended);
    EXPECT_TRUE(watch.has_ended());
    EXPECT_FALSE(watch.is_cancelled());
    registry.cancel("import:curseforge");  // too late: the watch keeps its last value
    EXPECT_FALSE(watch.is_cancelled());

    // A watch whose registration has already ended answers at once.
    auto late = Outcome::Pending;
    asio::co_spawn(io, wait_only(watch, &late), asio::detached);
    // The earlier run ran out of work and left the io_context stopped. Without restart the next
    // run would return at once and `late` would stay Pending.
    io.restart();
    io.run();
    EXPECT_EQ(late, Outcome::Ended);
}

TEST(CancellationAsyncWait, TheWaitersOwnCancellationEndsItWithAnAbort) {
    asio::io_context io;
    asio::cancellation_signal signal;
    auto outcome = Outcome::Pending;
    // A default-constructed watch has no registration behind it, so the signal is the only thing
    // here that can end the wait.
    asio::co_spawn(io, wait_only(CancelWatch(), &outcome),
                   asio::bind_cancellation_slot(signal.slot(), asio::detached));
    io.poll();
    EXPECT_EQ(outcome, Outcome::Pending);
    // A spawned coroutine reacts to terminal cancellation only, unless it changes its own
    // cancellation state, so a weaker type would leave it waiting.
    signal.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_EQ(outcome, Outcome::Aborted);
}

}  // namespace
}  // namespace wrenfold::cancellation
