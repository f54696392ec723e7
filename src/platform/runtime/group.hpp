#pragma once

// Structured concurrency on the runtime: tasks that start together and end
// together, the first failure stopping the rest (batches, fan-out).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <ranges>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/runtime/task.hpp"

namespace wrenfold::runtime {

// The outcome of one item of a batch: its value, or the exception it failed with.
template <class T>
using Outcome = std::expected<T, std::exception_ptr>;

namespace detail {

template <class T>
using NonVoid = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Tasks that end together. The first failure reported through fail() aborts
// the others; join() waits for every task and rethrows that failure. A task
// stopped before its body ran fails the group with its own error, since the
// result it was to give is missing.
class TaskGroup {
  public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Spawns `body` on a strand of its own; aborted at once if the group has failed.
    void spawn(awaitable<void> body);
    // Records the first failure and aborts every task. Thread-safe.
    void fail(std::exception_ptr error);
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    void abort_all();

    // Waits until every task has ended. Cancellation of the caller aborts the
    // tasks and still waits for them, since they may refer to the caller's
    // frame. Then rethrows the first failure, or operation_aborted if the
    // caller was cancelled.
    awaitable<void> join();

  private:
    mutable std::mutex mutex_;
    std::vector<Task<void>> tasks_;
    std::exception_ptr error_;
    std::atomic<bool> failed_{false};
};

template <class T>
awaitable<void> group_member(TaskGroup& group, std::optional<NonVoid<T>>& slot, awaitable<T> body) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            slot.emplace();
        } else {
            slot.emplace(co_await std::move(body));
        }
    } catch (...) {
        group.fail(std::current_exception());
    }
}

template <class... Ts>
awaitable<std::tuple<NonVoid<Ts>...>> join_all_impl(awaitable<Ts>... bodies) {
    std::tuple<std::optional<NonVoid<Ts>>...> slots;
    TaskGroup group;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (group.spawn(group_member<Ts>(group, std::get<I>(slots), std::move(bodies))), ...);
    }
    (std::index_sequence_for<Ts...>{});
    co_await group.join();
    co_return std::apply([](auto&... slot) { return std::tuple<NonVoid<Ts>...>(std::move(*slot)...); },
                         slots);
}

template <class T>
using BoundedResult = std::conditional_t<std::is_void_v<T>, void, std::vector<T>>;

template <class Fn, class Item>
using JobValue = typename std::invoke_result_t<Fn&, Item>::value_type;

template <class Items, class Fn, class T>
struct Batch {
    Items& items;
    Fn& fn;
    std::vector<std::optional<Outcome<T>>>& outcomes;
    std::atomic<std::size_t> next{0};
    TaskGroup group;
    bool fail_fast;
};

template <class T, class B>
awaitable<void> batch_worker(B& batch) {
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    const std::size_t count = batch.outcomes.size();
    while (!(batch.fail_fast && batch.group.failed()) &&
           cancellation.cancelled() == boost::asio::cancellation_type::none) {
        const std::size_t i = batch.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count) break;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::invoke(batch.fn, std::ranges::begin(batch.items)[i]);
                batch.outcomes[i].emplace();
            } else {
                batch.outcomes[i].emplace(co_await std::invoke(batch.fn, std::ranges::begin(batch.items)[i]));
            }
        } catch (...) {
            batch.outcomes[i].emplace(std::unexpected(std::current_exception()));
            if (batch.fail_fast) batch.group.fail(std::current_exception());
        }
    }
}

std::exception_ptr cancelled_error();

// `Items` is a reference type for an lvalue range and a value type for an
// rvalue one, so that a temporary range lives in this frame.
template <class Items, class Fn, class T>
awaitable<std::vector<std::optional<Outcome<T>>>> run_batch(Items items, std::ptrdiff_t limit, Fn fn,
                                                            bool fail_fast) {
    std::vector<std::optional<Outcome<T>>> outcomes(std::ranges::size(items));
    Batch<std::remove_reference_t<Items>, Fn, T> batch{items, fn, outcomes, {}, {}, fail_fast};
    const auto workers =
        std::min(outcomes.size(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(limit, 1)));
    for (std::size_t w = 0; w < workers; ++w) batch.group.spawn(batch_worker<T>(batch));
    co_await batch.group.join();
    co_return std::move(outcomes);
}

template <class Items, class Fn, class T>
awaitable<BoundedResult<T>> run_bounded_impl(Items items, std::ptrdiff_t limit, Fn fn) {
    auto outcomes = co_await run_batch<Items, Fn, T>(std::forward<Items>(items), limit, std::move(fn), true);
    if constexpr (!std::is_void_v<T>) {
        std::vector<T> values;
        values.reserve(outcomes.size());
        for (auto& outcome : outcomes) values.push_back(std::move(**outcome));
        co_return values;
    }
}

template <class Items, class Fn, class T>
awaitable<std::vector<Outcome<T>>> run_bounded_settled_impl(Items items, std::ptrdiff_t limit, Fn fn) {
    auto outcomes = co_await run_batch<Items, Fn, T>(std::forward<Items>(items), limit, std::move(fn), false);
    std::vector<Outcome<T>> settled;
    settled.reserve(outcomes.size());
    for (auto& outcome : outcomes)
        settled.push_back(outcome ? std::move(*outcome) : Outcome<T>(std::unexpect, cancelled_error()));
    co_return settled;
}

struct InvokeJob {
    template <class Job>
    auto operator()(Job&& job) const {
        return std::invoke(std::forward<Job>(job));
    }
};

}  // namespace detail

// Runs every body at once, each on its own strand, and produces their results
// in order (std::monostate for void). The first failure aborts the others;
// after all of them have ended it is rethrown. Cancelling the caller aborts
// them all, waits for them, and throws operation_aborted.
template <class... Ts>
awaitable<std::tuple<detail::NonVoid<Ts>...>> join_all(awaitable<Ts>... bodies) {
    return detail::join_all_impl<Ts...>(std::move(bodies)...);
}

// A range a batch can index from several workers.
template <class R>
concept BatchRange = std::ranges::random_access_range<R> && std::ranges::sized_range<R>;

// Calls fn(item) for each item of the range, with at most `limit` of the
// returned coroutines running at once (limit <= 0 counts as 1), each worker on
// a strand of its own, and produces their results in input order. The first
// failure aborts the jobs in flight, starts no more, and is rethrown once they
// have ended. Cancelling the caller aborts them all, waits for them, and throws
// operation_aborted. An lvalue range and fn's referents must stay valid until
// the call completes; an rvalue range is kept.
template <BatchRange Items, class Fn, class T = detail::JobValue<Fn, std::ranges::range_reference_t<Items>>>
awaitable<detail::BoundedResult<T>> run_bounded(Items&& items, std::ptrdiff_t limit, Fn fn) {
    return detail::run_bounded_impl<Items, Fn, T>(std::forward<Items>(items), limit, std::move(fn));
}

// The same for a range of jobs, each a callable returning the coroutine to run.
template <BatchRange Jobs>
auto run_bounded(Jobs&& jobs, std::ptrdiff_t limit) {
    return run_bounded(std::forward<Jobs>(jobs), limit, detail::InvokeJob{});
}

// Like run_bounded, but a failed item does not stop the others: every item
// gets its outcome. Only cancelling the caller ends the batch early (it then
// throws operation_aborted).
template <BatchRange Items, class Fn, class T = detail::JobValue<Fn, std::ranges::range_reference_t<Items>>>
awaitable<std::vector<Outcome<T>>> run_bounded_settled(Items&& items, std::ptrdiff_t limit, Fn fn) {
    return detail::run_bounded_settled_impl<Items, Fn, T>(std::forward<Items>(items), limit, std::move(fn));
}

template <BatchRange Jobs>
auto run_bounded_settled(Jobs&& jobs, std::ptrdiff_t limit) {
    return run_bounded_settled(std::forward<Jobs>(jobs), limit, detail::InvokeJob{});
}

}  // namespace wrenfold::runtime
