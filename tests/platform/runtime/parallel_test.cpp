#include "platform/runtime/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime_test_support.hpp"

namespace wrenfold::runtime::testing {
namespace {

using RuntimeParallel = RuntimeFixture;

// Waits until `count` callers have arrived; false when the others never came,
// which is what a pool that ran the items one after another would show.
bool meet(std::atomic<int>& arrived, int count) {
    arrived.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (arrived.load() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST_F(RuntimeParallel, ItemsRunSideBySideOnThePoolAndKeepTheirOrder) {
    EXPECT_GE(parallel_worker_count(), 1u);
    std::vector<int> items(200);
    std::iota(items.begin(), items.end(), 0);
    std::atomic<int> arrived{0};
    struct Seen {
        int square;
        bool met;
        bool blocking_or_runtime_thread;
    };
    const auto seen = parallel_map(items, [&](int i) {
        // The first two items only finish together, so they must run at once.
        const bool met = i >= 2 || meet(arrived, 2);
        return Seen{i * i, met, on_blocking_thread() || on_runtime_thread()};
    });
    ASSERT_EQ(seen.size(), items.size());
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(seen[i].square, i * i);
        EXPECT_TRUE(seen[i].met) << i;
        EXPECT_FALSE(seen[i].blocking_or_runtime_thread) << "a pool of its own";
    }

    const auto [text, number] = parallel_invoke([] { return std::string("walk"); }, [] { return 7; });
    EXPECT_EQ(text, "walk");
    EXPECT_EQ(number, 7);
    EXPECT_TRUE(parallel_map(std::vector<int>{}, [](int i) { return i; }).empty());
}

// A tree walk: every level fans out again from inside a pool thread, far
// deeper than the pool has threads.
std::uint64_t leaves(int depth) {
    if (depth == 0) return 1;
    const std::vector<int> children(6, depth - 1);
    std::uint64_t total = 0;
    for (const auto n : parallel_map(children, &leaves)) total += n;
    return total;
}

TEST_F(RuntimeParallel, NestedCallsFinishWhateverTheirDepth) {
    EXPECT_EQ(leaves(5), 6u * 6 * 6 * 6 * 6);
    // The same from blocking work, the way commands call it.
    auto walk = [] { return leaves(4); };
    EXPECT_EQ(block_on(spawn_blocking(std::move(walk))), 6u * 6 * 6 * 6);
}

TEST_F(RuntimeParallel, TheFirstFailureIsRethrownAfterTheStartedItemsEnd) {
    // More items than could all be started while the failing one runs.
    std::vector<int> items(4 * (parallel_worker_count() + 1) + 64);
    std::iota(items.begin(), items.end(), 0);
    std::atomic<bool> thrown{false};
    std::atomic<int> running{0};
    std::atomic<int> started{0};
    try {
        (void)parallel_map(items, [&](int i) {
            ++started;
            if (i == 3) {
                thrown = true;
                throw std::runtime_error("unreadable entry");
            }
            ++running;
            // Later items are still busy when the failure comes.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (i > 3 && !thrown && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            std::this_thread::sleep_for(1ms);
            --running;
            return i;
        });
        FAIL() << "the failure should reach the caller";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unreadable entry");
    }
    EXPECT_EQ(running.load(), 0) << "no item is still running once the call has returned";
    EXPECT_LT(started.load(), static_cast<int>(items.size())) << "no further item starts after the failure";
}

awaitable<void> map_on_a_runtime_thread() {
    EXPECT_THROW((void)parallel_map(std::vector<int>{1, 2}, [](int i) { return i; }), std::logic_error);
    co_return;
}

TEST_F(RuntimeParallel, RefusesToBlockARuntimeThread) {
    block_on(map_on_a_runtime_thread());
}

}  // namespace
}  // namespace wrenfold::runtime::testing
