#pragma once

// A value shared between threads, reachable only through a lock on it, so
// that no code can touch it without its mutex.

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace wrenfold::sync {

// A value and the mutex that guards it. Callers lock, copy or change what they
// need, and release at once; nothing slow happens under the lock.
template <class T, class Mutex = std::mutex>
class Guarded {
  public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Lock {
      public:
        Lock(Mutex& m, T& v) : lock_(m), value_(&v) {}
        Lock(std::unique_lock<Mutex> held, T& v) : lock_(std::move(held)), value_(&v) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

      private:
        std::unique_lock<Mutex> lock_;
        T* value_;
    };

    class SharedLock {
      public:
        SharedLock(Mutex& m, const T& v) : lock_(m), value_(&v) {}
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

      private:
        std::shared_lock<Mutex> lock_;
        const T* value_;
    };

    Lock lock() { return Lock(mutex_, value_); }

    // The lock if no one holds it now, else nothing.
    std::optional<Lock> try_lock() {
        std::unique_lock held(mutex_, std::try_to_lock);
        if (!held.owns_lock()) return std::nullopt;
        return Lock(std::move(held), value_);
    }

    // Readers of a reader-writer guarded value.
    SharedLock lock_shared() const requires std::is_same_v<Mutex, std::shared_mutex> {
        return SharedLock(mutex_, value_);
    }

    // Runs f on the locked value and returns its result.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard g(mutex_);
        return std::forward<F>(f)(value_);
    }

    T copy() const {
        if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
            std::shared_lock g(mutex_);
            return value_;
        } else {
            std::lock_guard g(mutex_);
            return value_;
        }
    }

    void replace(T v) {
        std::lock_guard g(mutex_);
        value_ = std::move(v);
    }

  private:
    mutable Mutex mutex_;
    T value_;
};

template <class T>
using RwGuarded = Guarded<T, std::shared_mutex>;

}  // namespace wrenfold::sync
