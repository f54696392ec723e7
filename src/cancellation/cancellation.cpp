/*
 * Keeps the stop_sources behind the cancel flags in a map from id to a list of entries, while
 * watches hold only the tokens. Cancelling copies the sources under the mutex and requests the
 * stops after releasing it. Ending a registration takes out its entry by serial, then stops the
 * entry's second source to wake waiters. The free functions forward to one process-wide registry.
 */
#include "cancellation/cancellation.hpp"

#include <algorithm>
#include <utility>

namespace wrenfold::cancellation {

// Emptying other.registry_ leaves the moved-from object inactive, so its destructor removes
// nothing and the entry keeps a single owner.
Registration::Registration(Registration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      id_(std::move(other.id_)),
      serial_(other.serial_),
      watch_(std::move(other.watch_)) {}

Registration& Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        // The registration held so far must end first: its id_ and serial_ locate its entry and
        // are overwritten below.
        reset();
        registry_ = std::exchange(other.registry_, nullptr);
        id_ = std::move(other.id_);
        serial_ = other.serial_;
        watch_ = std::move(other.watch_);
    }
    return *this;
}

void Registration::reset() noexcept {
    // Clearing registry_ before the call makes a second reset(), or the destructor after it, do
    // nothing.
    if (auto* registry = std::exchange(registry_, nullptr)) registry->remove(id_, serial_);
}

Registration Registry::register_operation(std::string id) {
    std::stop_source source;
    std::stop_source ended;
    CancelWatch watch(source.get_token(), ended.get_token());
    std::uint64_t serial = 0;
    {
        std::lock_guard g(mutex_);
        // The serial tells entries under one id apart: if two share an id with serials 1 and 2,
        // ending the first leaves 2 in place.
        serial = next_serial_++;
        if (all_cancelled_) source.request_stop();  // no callback can be attached yet
        entries_[id].push_back({serial, std::move(source), std::move(ended)});
        ++count_;
    }
    return Registration(this, std::move(id), serial, std::move(watch));
}

std::size_t Registry::cancel(std::string_view id) {
    std::vector<std::stop_source> to_cancel;
    {
        std::lock_guard g(mutex_);
        const auto it = entries_.find(std::string(id));
        if (it == entries_.end()) return 0;
        // The copy shares the stop state, so it stays usable if the registration ends once the
        // lock is released.
        for (const auto& e : it->second) to_cancel.push_back(e.source);
    }
    // Callbacks run here, outside the lock, so they may touch the registry.
    std::size_t set = 0;
    for (auto& source : to_cancel)
        if (source.request_stop()) ++set;
    return set;
}

std::size_t Registry::cancel_all() {
    std::vector<std::stop_source> to_cancel;
    {
        std::lock_guard g(mutex_);
        // Set under the lock that register_operation also takes, so a concurrent registration is
        // either copied below or starts cancelled.
        all_cancelled_ = true;
        for (const auto& [id, list] : entries_)
            for (const auto& e : list) to_cancel.push_back(e.source);
    }
    std::size_t set = 0;
    for (auto& source : to_cancel)
        if (source.request_stop()) ++set;
    return set;
}

bool Registry::wait_until_none(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock g(mutex_);
    return none_left_.wait_until(g, deadline, [this] { return count_ == 0; });
}

bool Registry::any_active() const {
    std::lock_guard g(mutex_);
    return count_ > 0;
}

std::size_t Registry::active_count() const {
    std::lock_guard g(mutex_);
    return count_;
}

void Registry::remove(const std::string& id, std::uint64_t serial) noexcept {
    // Dropped, and its waiters woken, after the lock, never under it.
    std::stop_source released{std::nostopstate};
    std::stop_source ended{std::nostopstate};
    {
        std::lock_guard g(mutex_);
        const auto it = entries_.find(id);
        if (it == entries_.end()) return;
        auto& list = it->second;
        const auto e =
            std::find_if(list.begin(), list.end(), [&](const Entry& x) { return x.serial == serial; });
        if (e == list.end()) return;
        released = std::move(e->source);
        ended = std::move(e->ended);
        list.erase(e);
        --count_;
        // An id without entries leaves the map, so finished operations do not pile up as empty
        // lists.
        if (list.empty()) entries_.erase(it);
        if (count_ == 0) none_left_.notify_all();
    }
    ended.request_stop();
}

Registry& active_downloads() {
    // Never destroyed: detached tasks may still end their registrations at exit.
    static Registry* const ACTIVE_DOWNLOADS = new Registry;
    return *ACTIVE_DOWNLOADS;
}

Registration register_operation(std::string id) {
    return active_downloads().register_operation(std::move(id));
}

std::size_t cancel(std::string_view id) {
    return active_downloads().cancel(id);
}

bool any_active() {
    return active_downloads().any_active();
}

void cancel_download(std::string_view id) {
    cancel(id);
}

void cancel_import(std::string_view id) {
    cancel(id);
}

}  // namespace wrenfold::cancellation
