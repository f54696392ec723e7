#pragma once

// The cancellation registry: a long operation registers under an operation id
// and checks its cancel flag at its own check points; the user interface
// cancels by id. Several operations may be live under one id at once; each
// has its own registration and flag.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wrenfold::cancellation {

// The receiving side of one cancel flag. Copies share the flag. The flag goes
// from false to true at most once and is never reset; a watch keeps answering
// the last value after its registration has ended.
class CancelWatch {
  public:
    // A watch that can never be cancelled (an operation started without an id).
    CancelWatch() = default;
    // `ended` is stopped when the registration ends, cancelled or not.
    CancelWatch(std::stop_token cancelled, std::stop_token ended)
        : token_(std::move(cancelled)), ended_(std::move(ended)) {}

    // One atomic load: no lock, no allocation, never waits.
    bool is_cancelled() const noexcept { return token_.stop_requested(); }
    // False once the flag can no longer be set and never was.
    bool can_be_cancelled() const noexcept { return token_.stop_possible(); }
    // True once the registration has ended; the flag then keeps its last value.
    bool has_ended() const noexcept { return ended_.stop_requested(); }

    // For std::stop_callback and other stop_token consumers.
    const std::stop_token& token() const noexcept { return token_; }
    const std::stop_token& ended_token() const noexcept { return ended_; }

  private:
    std::stop_token token_;
    std::stop_token ended_;
};

// Runs a callback once when a watch's flag is set, or at once in the
// constructor when it is set already; with `on_end`, also once when the
// registration ends (or at once when it has), so that a waiter never waits
// for a flag that can no longer change. Callbacks run on the thread that
// cancels or ends the registration, so they should only hand work elsewhere
// (post to an executor, emit a cancellation signal, notify a condition
// variable). Destroying the subscription unsubscribes; it waits for a
// callback running on another thread.
class CancelSubscription {
  public:
    CancelSubscription(const CancelWatch& watch, std::function<void()> on_cancel,
                       std::function<void()> on_end = {})
        : callback_(watch.token(), Invoke{std::move(on_cancel)}),
          end_callback_(watch.ended_token(), Invoke{std::move(on_end)}) {}
    CancelSubscription(const CancelSubscription&) = delete;
    CancelSubscription& operator=(const CancelSubscription&) = delete;

  private:
    struct Invoke {
        std::function<void()> f;
        void operator()() const {
            if (f) f();
        }
    };
    std::stop_callback<Invoke> callback_;
    std::stop_callback<Invoke> end_callback_;
};

class Registry;

// One live registration, owned by the operation. Destroying it (or reset())
// removes exactly this registration from its registry, whatever else is
// registered under the same id.
class [[nodiscard]] Registration {
  public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }

    bool is_cancelled() const noexcept { return watch_.is_cancelled(); }
    const CancelWatch& watch() const noexcept { return watch_; }
    const std::string& id() const noexcept { return id_; }
    bool active() const noexcept { return registry_ != nullptr; }

    // Ends the registration now; the watch keeps its last value.
    void reset() noexcept;

  private:
    friend class Registry;
    Registration(Registry* registry, std::string id, std::uint64_t serial, CancelWatch watch)
        : registry_(registry), id_(std::move(id)), serial_(serial), watch_(std::move(watch)) {}

    Registry* registry_ = nullptr;
    std::string id_;
    std::uint64_t serial_ = 0;
    CancelWatch watch_;
};

// A registry of live operations by id (ids are compared byte for byte). Every
// operation is short and takes one std::mutex held only for a map operation,
// so it is safe from any thread or coroutine; cancel callbacks run after the
// lock is released.
class Registry {
  public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    // Registrations must not outlive their registry.
    ~Registry() = default;

    Registration register_operation(std::string id);

    // Sets the flag of every live registration under `id`; an unknown id
    // changes nothing. Answers how many flags were set by this call.
    std::size_t cancel(std::string_view id);

    // Sets the flag of every live registration, and of every one made from
    // now on, which starts cancelled: the launcher is ending. Answers how
    // many flags were set by this call.
    std::size_t cancel_all();
    // Waits until no registration is live, at most until `deadline`; true
    // when none is.
    bool wait_until_none(std::chrono::steady_clock::time_point deadline) const;

    bool any_active() const;
    // Live registrations, across all ids.
    std::size_t active_count() const;

  private:
    friend class Registration;
    struct Entry {
        std::uint64_t serial;
        std::stop_source source;
        std::stop_source ended;  // stopped when the entry leaves, to wake waiters
    };
    void remove(const std::string& id, std::uint64_t serial) noexcept;

    mutable std::mutex mutex_;
    mutable std::condition_variable none_left_;
    std::unordered_map<std::string, std::vector<Entry>> entries_;
    std::uint64_t next_serial_ = 1;
    std::size_t count_ = 0;
    bool all_cancelled_ = false;
};

// The process-wide registry of running downloads, imports and modpack work.
Registry& active_downloads();

// The functions of the module, over active_downloads().
Registration register_operation(std::string id);
std::size_t cancel(std::string_view id);
bool any_active();
inline bool is_cancelled(const CancelWatch& watch) noexcept {
    return watch.is_cancelled();
}

// Bodies of the commands `cancel_download` and `cancel_import` (argument "id",
// answer JSON null). Neither fails; an id that is not registered is ignored.
void cancel_download(std::string_view id);
void cancel_import(std::string_view id);

}  // namespace wrenfold::cancellation
