#include "platform/runtime/wait_queue.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace wrenfold::runtime::testing {
namespace {

namespace asio = boost::asio;
using detail::WaitQueue;

struct Handoff {
    explicit Handoff(WaitQueue::Resume how) : q(how) {}
    WaitQueue q;
    bool ready = false;  // guarded by q.mutex()
    std::atomic<bool> waker_yielded{false};
    std::atomic<bool> saw_waker_yield{false};
};

asio::awaitable<void> waiter(Handoff& h) {
    co_await h.q.wait([&] { return h.ready; });
    h.saw_waker_yield = h.waker_yielded.load();
}

// Notifies, then holds its thread until the other thread has run a job
// posted after the notification: by then a posted waiter has been taken
// from the shared queue, while a deferred one still waits for this thread.
asio::awaitable<void> waker(Handoff& h) {
    {
        std::lock_guard lock(h.q.mutex());
        h.ready = true;
        h.q.notify_all();
    }
    std::promise<void> ran;
    asio::post(co_await asio::this_coro::executor, [&ran] { ran.set_value(); });
    ran.get_future().wait();
    h.waker_yielded = true;
}

TEST(RuntimeWaitQueue, ADeferredWaiterResumesOnlyOnceItsWakerYields) {
    for (const auto how : {WaitQueue::Resume::Defer, WaitQueue::Resume::Post}) {
        Handoff h(how);
        // Two threads, so that one is free to take what is posted while the
        // waker holds the other.
        asio::io_context io(2);
        auto work = asio::make_work_guard(io);
        std::thread one([&] { io.run(); });
        std::thread other([&] { io.run(); });
        auto w = asio::co_spawn(io, waiter(h), asio::use_future);
        EXPECT_TRUE(wrenfold::testing::eventually([&] {
            std::lock_guard lock(h.q.mutex());
            return h.q.size() == 1;
        }));
        asio::co_spawn(io, waker(h), asio::use_future).get();
        w.get();
        work.reset();
        one.join();
        other.join();
        // Posted, another thread may take the waiter at once; deferred, it is
        // queued behind the waker and never runs beside it.
        if (how == WaitQueue::Resume::Defer) { EXPECT_TRUE(h.saw_waker_yield); }
    }
}

}  // namespace
}  // namespace wrenfold::runtime::testing
