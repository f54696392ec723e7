/*
 * Ownership is one flag under the wait queue's mutex, set by the lock calls and cleared or passed
 * on by unlock().
 */
#include "platform/runtime/async_mutex.hpp"

#include <mutex>

namespace wrenfold::runtime {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto guard = try_lock()) co_return guard;
    // Claims a lock released since try_lock() failed; if it is still held, the exchange changes
    // nothing.
    co_await waiters_.wait([this] { return !std::exchange(locked_, true); });
    // Either the lock was free on entry, or unlock() handed it to us.
    co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
    std::lock_guard lock(waiters_.mutex());
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
}

void AsyncMutex::unlock() {
    std::lock_guard lock(waiters_.mutex());
    // After a hand-over locked_ stays true, so try_lock() cannot overtake the woken waiter.
    if (!waiters_.notify_one()) locked_ = false;
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lock(waiters_.mutex());
    return locked_;
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(waiters_.mutex());
    return waiters_.size();
}

}  // namespace wrenfold::runtime
