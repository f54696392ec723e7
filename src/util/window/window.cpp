/*
 * Keeps the process-wide main window behind one lock and delivers events through it.
 * set_main_window swaps the window under that lock, then wakes the coroutines in main_window_set
 * through a separate wait queue with its own lock. emit_json holds the window lock for the whole
 * send, so a replacement waits until the send is over. emit_json_to_all prefers the installed
 * sender and falls back to the main window.
 */
#include "util/window/window.hpp"
#include "util/window/main_window_wait.hpp"

#include <atomic>
#include <mutex>

#include "platform/runtime/wait_queue.hpp"
#include "platform/sync/guarded.hpp"

namespace wrenfold::util::window {

namespace {

std::atomic<std::size_t> replacements_waiting{0};
sync::Guarded<std::shared_ptr<Window>>& holder() {
    static sync::Guarded<std::shared_ptr<Window>> window;
    return window;
}

// Coroutines waiting for the first main window. Its lock is never taken
// while holder() is locked. Never destroyed: a waiter left at exit
// must not be resumed on a runtime that has already gone.
runtime::detail::WaitQueue& window_waiters() {
    static auto* waiters = new runtime::detail::WaitQueue;
    return *waiters;
}

sync::Guarded<AllWindowsSender>& all_windows_sender() {
    static sync::Guarded<AllWindowsSender> sender;
    return sender;
}

}  // namespace

void set_all_windows_sender(AllWindowsSender sender) {
    all_windows_sender().replace(std::move(sender));
}

// Compares ASCII ranges directly, so the locale plays no part and bytes of a multi-byte character
// are refused. "launcher:start" passes; "a b" and the empty name do not.
bool is_event_name(std::string_view event) {
    if (event.empty()) return false;
    for (const char c : event) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

void emit_json_to_all(std::string_view event, std::string payload_json) {
    // Works on a copy, so no lock on the stored sender is held while it runs.
    const AllWindowsSender sender = all_windows_sender().copy();
    if (sender)
        sender(event, std::move(payload_json));
    else
        emit_json(event, std::move(payload_json));
}

std::shared_ptr<Window> set_main_window(std::shared_ptr<Window> window) {
    const bool set = window != nullptr;
    {
        // Tries the lock first so that the counter rises only when this call really has to wait.
        auto held = holder().try_lock();
        if (!held) {
            ++replacements_waiting;
            held.emplace(holder().lock());
            --replacements_waiting;
        }
        // After the swap `window` holds the previous window, which goes back to the caller instead
        // of being released under the lock.
        std::swap(**held, window);
    }
    // Runs after the holder's lock is released, which keeps the lock order stated at
    // window_waiters. Setting null clears the window and wakes nobody.
    if (set) {
        auto& waiters = window_waiters();
        std::lock_guard g(waiters.mutex());
        waiters.notify_all();
    }
    return window;
}

std::size_t main_window_replacements_waiting() {
    return replacements_waiting.load();
}

boost::asio::awaitable<void> main_window_set() {
    // The condition takes the holder's lock through has_main_window.
    return window_waiters().wait([] { return has_main_window(); });
}

std::size_t main_window_waiters() {
    auto& waiters = window_waiters();
    std::lock_guard g(waiters.mutex());
    return waiters.size();
}

std::shared_ptr<Window> main_window() {
    return holder().copy();
}

void with_main_window(const std::function<void(Window*)>& f) {
    const auto window = holder().lock();
    f(window->get());
}

bool has_main_window() {
    return main_window() != nullptr;
}

bool emit_json(std::string_view event, std::string payload_json) {
    // The window is held for the emission itself, as senders expect.
    const auto window = holder().lock();
    if (!*window) return false;
    (*window)->emit(event, std::move(payload_json));
    return true;
}

}  // namespace wrenfold::util::window
