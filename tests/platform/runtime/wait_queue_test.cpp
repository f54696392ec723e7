#include "platform/runtime/wait_queue.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/runtime_test_support.hpp"
#include "platform/runtime/task.hpp"
#include "support/eventually.hpp"

namespace wrenfold::runtime::testing {
namespace {

using namespace std::chrono_literals;
using detail::WaitQueue;

using RuntimeWaitQueue = RuntimeFixture;

struct Handoff {
    explicit Handoff(WaitQueue::Resume how) : q(how) {}
    WaitQueue q;
    bool ready = false;  // guarded by q.mutex()
    std::atomic<bool> waker_yielded{false};
    std::atomic<bool> saw_waker_yield{false};
};

awaitable<void> waiter(Handoff& h) {
    co_await h.q.wait([&] { return h.ready; });
    h.saw_waker_yield = h.waker_yielded.load();
}

// Notifies, then holds its thread a while before it yields.
awaitable<void> waker(Handoff& h) {
    {
        std::lock_guard lock(h.q.mutex());
        h.ready = true;
        h.q.notify_all();
    }
    std::this_thread::sleep_for(100ms);
    h.waker_yielded = true;
    co_return;
}

TEST_F(RuntimeWaitQueue, ADeferredWaiterResumesOnlyOnceItsWakerYields) {
    for (const auto how : {WaitQueue::Resume::Defer, WaitQueue::Resume::Post}) {
        Handoff h(how);
        auto w = spawn(waiter(h));
        ASSERT_TRUE(wrenfold::testing::eventually([&] {
            std::lock_guard lock(h.q.mutex());
            return h.q.size() == 1;
        }));
        spawn(waker(h)).wait();
        w.wait();
        // Posted, another runtime thread may take the waiter at once; deferred,
        // it is queued behind the waker and never runs beside it.
        if (how == WaitQueue::Resume::Defer) EXPECT_TRUE(h.saw_waker_yield);
    }
}

}  // namespace
}  // namespace wrenfold::runtime::testing
