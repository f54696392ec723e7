#pragma once

// A value set once and then read by any thread without a lock, the base of
// the launcher's process-wide state.

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace wrenfold::sync {

// A value set at most once. Concurrent first users of get_or_init wait for the
// single initialisation and all see the same value. An initialiser that throws
// leaves the cell empty, so a later call tries again. The value is built in
// place from what the initialiser returns, so T need not be movable.
template <class T>
class OnceCell {
  public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    template <class F>
    T& get_or_init(F&& init) {
        if (ready_.load(std::memory_order_acquire)) return *value_;
        std::lock_guard g(mutex_);
        if (!value_) {
            value_.emplace(std::forward<F>(init)());
            ready_.store(true, std::memory_order_release);
        }
        return *value_;
    }

    // True when the value was stored by this call.
    template <class... Args>
    bool set(Args&&... args) {
        std::lock_guard g(mutex_);
        if (value_) return false;
        value_.emplace(std::forward<Args>(args)...);
        ready_.store(true, std::memory_order_release);
        return true;
    }

    T* get() { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
    const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  private:
    std::mutex mutex_;
    std::optional<T> value_;
    std::atomic<bool> ready_{false};
};

}  // namespace wrenfold::sync
