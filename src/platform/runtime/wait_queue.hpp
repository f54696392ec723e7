#pragma once

// The queue of waiting coroutines under the runtime's synchronisation types,
// with the cancellation and resumption rules they all share.

#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace wrenfold::runtime::detail {

// A FIFO of suspended coroutines, the building block of the runtime's
// synchronisation types. It is safe on a multi-threaded io_context: its own
// std::mutex guards the queue and whatever condition the owner keeps beside it,
// and every waiter resumes through its own executor, never inline on the thread
// that woke it.
class WaitQueue {
  public:
    // How a woken waiter is scheduled. Post: through the executor's shared
    // queue, where an idle thread may take it at once. Defer: as a
    // continuation of the waker, run on the waker's thread once it yields,
    // without waking another thread; for hand-offs along a pipeline, where
    // the waker goes back to waiting right after.
    enum class Resume { Post, Defer };

    WaitQueue() = default;
    explicit WaitQueue(Resume resume) : resume_(resume) {}
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;
    // Waiters still queued resume with operation_aborted.
    ~WaitQueue();

    // Guards the queue and the owner's condition.
    std::mutex& mutex() const { return mutex_; }

    // Suspends the calling coroutine until it is notified, or returns at once
    // (through the executor) when `ready`, called with mutex() held, is true.
    // Cancelling the waiting coroutine removes it from the queue and throws
    // operation_aborted.
    template <class Ready>
    boost::asio::awaitable<void> wait(Ready ready) {
        return wait_impl(std::move(ready), {});
    }

    // Like wait(), but cancellation of the waiter only runs `on_cancel`; the
    // waiter stays queued until notified. For owners that pass cancellation on
    // to work they must still see finish.
    template <class Ready>
    boost::asio::awaitable<void> wait_passing_cancellation(Ready ready, std::function<void()> on_cancel) {
        return wait_impl(std::move(ready), std::move(on_cancel));
    }

    // The following expect mutex() to be held.

    // Resumes the oldest waiter; false when there is none.
    bool notify_one();
    void notify_all();
    std::size_t size() const { return size_; }

  private:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    struct Node;
    struct CancelHandler;

    template <class Ready>
    boost::asio::awaitable<void> wait_impl(Ready ready, std::function<void()> on_cancel) {
        auto initiate = [this](auto handler, Ready ready, std::function<void()> on_cancel) {
            // Taken before type erasure: any_completion_executor cannot be
            // required to be non-blocking, an any_io_executor can.
            boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
            std::unique_lock lock(mutex_);
            if (ready()) {
                lock.unlock();
                resume_now(std::move(executor), Handler(std::move(handler)));
                return;
            }
            push(std::move(executor), Handler(std::move(handler)), std::move(on_cancel));
        };
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(boost::system::error_code)>(
            std::move(initiate), boost::asio::use_awaitable, std::move(ready), std::move(on_cancel));
    }

    void push(boost::asio::any_io_executor executor, Handler handler, std::function<void()> on_cancel);
    void unlink(Node* node);
    static void resume(Node* node, boost::system::error_code ec, Resume how = Resume::Post);
    static void resume_now(boost::asio::any_io_executor executor, Handler handler);

    const Resume resume_ = Resume::Post;
    mutable std::mutex mutex_;
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace wrenfold::runtime::detail
