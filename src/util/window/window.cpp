#include "util/window/window.hpp"
#include "util/window/main_window_wait.hpp"

#include <atomic>
#include <mutex>

#include "platform/runtime/wait_queue.hpp"

namespace wrenfold::util::window {

namespace {

std::mutex main_window_mutex;
std::atomic<std::size_t> replacements_waiting{0};
std::shared_ptr<Window>& holder() {
    static std::shared_ptr<Window> window;
    return window;
}

// Coroutines waiting for the first main window. Its lock is never taken
// while main_window_mutex is held. Never destroyed: a waiter left at exit
// must not be resumed on a runtime that has already gone.
runtime::detail::WaitQueue& window_waiters() {
    static auto* waiters = new runtime::detail::WaitQueue;
    return *waiters;
}

std::mutex sender_mutex;
AllWindowsSender& all_windows_sender() {
    static AllWindowsSender sender;
    return sender;
}

}  // namespace

void set_all_windows_sender(AllWindowsSender sender) {
    std::lock_guard g(sender_mutex);
    all_windows_sender() = std::move(sender);
}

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
    AllWindowsSender sender;
    {
        std::lock_guard g(sender_mutex);
        sender = all_windows_sender();
    }
    if (sender)
        sender(event, std::move(payload_json));
    else
        emit_json(event, std::move(payload_json));
}

std::shared_ptr<Window> set_main_window(std::shared_ptr<Window> window) {
    const bool set = window != nullptr;
    {
        std::unique_lock g(main_window_mutex, std::try_to_lock);
        if (!g.owns_lock()) {
            ++replacements_waiting;
            g.lock();
            --replacements_waiting;
        }
        std::swap(holder(), window);
    }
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
    return window_waiters().wait([] { return has_main_window(); });
}

std::size_t main_window_waiters() {
    auto& waiters = window_waiters();
    std::lock_guard g(waiters.mutex());
    return waiters.size();
}

std::shared_ptr<Window> main_window() {
    std::lock_guard g(main_window_mutex);
    return holder();
}

void with_main_window(const std::function<void(Window*)>& f) {
    std::lock_guard g(main_window_mutex);
    f(holder().get());
}

bool has_main_window() {
    return main_window() != nullptr;
}

bool emit_json(std::string_view event, std::string payload_json) {
    // The window is held for the emission itself, as senders expect.
    std::lock_guard g(main_window_mutex);
    if (!holder()) return false;
    holder()->emit(event, std::move(payload_json));
    return true;
}

}  // namespace wrenfold::util::window
