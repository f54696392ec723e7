#include "platform/runtime/group.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace wrenfold::runtime::detail {

namespace asio = boost::asio;

std::exception_ptr cancelled_error() {
    return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

void TaskGroup::spawn(awaitable<void> body) {
    auto task = runtime::spawn(std::move(body));
    std::lock_guard lock(mutex_);
    if (failed()) task.abort();
    tasks_.push_back(std::move(task));
}

void TaskGroup::fail(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        if (error_) return;
        error_ = std::move(error);
        failed_.store(true, std::memory_order_release);
    }
    abort_all();
}

void TaskGroup::abort_all() {
    std::lock_guard lock(mutex_);
    for (const auto& task : tasks_) task.abort();
}

awaitable<void> TaskGroup::join() {
    // Once the caller is cancelled every co_await would throw at once; the
    // members still have to be waited for, so that is switched off meanwhile.
    const bool throws_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto cancellation = co_await asio::this_coro::cancellation_state;
    for (std::size_t i = 0;; ++i) {
        std::shared_ptr<TaskCore> core;
        {
            std::lock_guard lock(mutex_);
            if (i >= tasks_.size()) break;
            core = tasks_[i].state_;
        }
        if (cancellation.cancelled() != asio::cancellation_type::none) abort_all();
        if (!core->finished()) co_await core->until_finished_passing_cancellation([this] { abort_all(); });
        // A member's body reports through fail(); a task that ended with an
        // error of its own was stopped before its body ran, so its result
        // is missing.
        if (auto error = core->take_error()) fail(std::move(error));
    }
    co_await asio::this_coro::throw_if_cancelled(throws_if_cancelled);

    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    if (cancellation.cancelled() != asio::cancellation_type::none) std::rethrow_exception(cancelled_error());
}

}  // namespace wrenfold::runtime::detail
