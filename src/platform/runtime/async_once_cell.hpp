#pragma once

// A value built once by a coroutine and shared by everyone who asks while it
// is built, such as a repository several requests need at once.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/runtime/wait_queue.hpp"

namespace wrenfold::runtime {

// A value computed at most once by a coroutine. Concurrent callers of
// get_or_init wait for the one initialisation in progress and share its value
// or its failure; after a failure the cell stays empty and the next call tries
// again. If the caller running the initialisation is cancelled, the callers
// waiting on it do not fail: one of them starts a new attempt.
template <class T>
class AsyncOnceCell {
  public:
    AsyncOnceCell() = default;
    AsyncOnceCell(const AsyncOnceCell&) = delete;
    AsyncOnceCell& operator=(const AsyncOnceCell&) = delete;

    // `init` is a callable returning awaitable<T>; it is kept alive in the
    // calling frame while its coroutine runs.
    template <class F>
    boost::asio::awaitable<std::reference_wrapper<T>> get_or_init(F init) {
        for (;;) {
            if (ready_.load(std::memory_order_acquire)) co_return std::ref(*value_);
            std::shared_ptr<Attempt> attempt;
            bool mine = false;
            {
                std::lock_guard lock(waiters_.mutex());
                if (value_) co_return std::ref(*value_);
                if (!running_) {
                    running_ = std::make_shared<Attempt>();
                    mine = true;
                }
                attempt = running_;
            }
            if (mine) co_return co_await initialise(attempt, init);

            co_await waiters_.wait([&] { return value_.has_value() || running_ != attempt; });
            if (ready_.load(std::memory_order_acquire)) co_return std::ref(*value_);
            if (attempt->error) std::rethrow_exception(attempt->error);
            // That attempt's caller was cancelled; try again.
        }
    }

    T* get() { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
    const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  private:
    struct Attempt {
        std::exception_ptr error;  // set before running_ moves on; read after
    };

    template <class F>
    boost::asio::awaitable<std::reference_wrapper<T>> initialise(std::shared_ptr<Attempt> attempt, F& init) {
        std::exception_ptr error;
        try {
            T value = co_await std::invoke(init);
            std::lock_guard lock(waiters_.mutex());
            value_.emplace(std::move(value));
            ready_.store(true, std::memory_order_release);
            running_.reset();
            waiters_.notify_all();
            co_return std::ref(*value_);
        } catch (...) {
            error = std::current_exception();
        }
        auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        const bool abandoned = cancellation.cancelled() != boost::asio::cancellation_type::none;
        {
            std::lock_guard lock(waiters_.mutex());
            if (!abandoned) attempt->error = error;
            running_.reset();
            waiters_.notify_all();
        }
        std::rethrow_exception(error);
    }

    detail::WaitQueue waiters_;  // its mutex guards the fields below
    std::optional<T> value_;
    std::shared_ptr<Attempt> running_;
    std::atomic<bool> ready_{false};
};

}  // namespace wrenfold::runtime
