#pragma once

// Mutual exclusion for coroutines: waiting for the lock suspends the
// coroutine instead of holding a runtime thread.

#include <cstddef>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime/wait_queue.hpp"

namespace wrenfold::runtime {

// A mutex for coroutines, safe on the multi-threaded runtime. Waiters get the
// lock in the order they asked for it: unlocking hands it straight to the
// oldest waiter. Cancelling a waiting lock() removes the waiter and throws
// operation_aborted. The guard may be released on any thread.
class AsyncMutex {
  public:
    class [[nodiscard]] Guard {
      public:
        Guard() = default;
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }

        bool owns_lock() const { return mutex_ != nullptr; }
        explicit operator bool() const { return owns_lock(); }
        void unlock() {
            if (mutex_) std::exchange(mutex_, nullptr)->unlock();
        }

      private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock();
    // A guard that owns the lock, or an empty one when it is taken or has waiters.
    Guard try_lock();

    bool is_locked() const;
    // Coroutines queued in lock().
    std::size_t waiting() const;

  private:
    void unlock();

    detail::WaitQueue waiters_;
    bool locked_ = false;  // guarded by waiters_.mutex(); true while anyone is queued
};

}  // namespace wrenfold::runtime
