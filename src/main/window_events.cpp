/*
 * Keeps the main window's geometry in the settings, passes on opened links and carries the
 * launcher through its end. A close with work running is held back and the page asked; a yes leads
 * to end_in_order, which settles the operations on another thread, posts back to the main thread
 * and closes the window for good. The Destroyed event that follows runs
 * shut_down_after_main_window. The flags that steer this have no lock, so they must stay on the
 * main thread.
 */
#include "main/window_events.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "cancellation/cancellation.hpp"
#include "config/common_config.hpp"
#include "coop/deep_link.hpp"
#include "coop/lobby.hpp"
#include "discord/discord.hpp"
#include "main/main_routine.hpp"
#include "main/window_setup.hpp"
#include "platform/json/codec.hpp"
#include "platform/log.hpp"
#include "platform/runtime/task.hpp"
#include "util/window/window.hpp"

namespace wrenfold::main {

namespace {

using config::common_config::COMMON_CONFIG;

// The end in order, on the main thread only: asked for, and the operations
// settled so that the main window may now go.
bool g_ending = false;
bool g_may_close = false;
bool g_asked = false;  // "launcher:close_requested" sent, no answer yet
// Both are filled by attach_window_end. The shell is kept by address and has to outlive every use
// here.
webview::Shell* g_shell = nullptr;
std::function<void(std::function<void()>)> g_post;

// A failed query counts as not minimized, so the event being handled is still recorded.
bool minimized(const webview::Window& w) {
    try {
        return w.is_minimized();
    } catch (const std::exception&) {
        return false;
    }
}

bool maximized(const webview::Window& w) {
    try {
        return w.is_maximized();
    } catch (const std::exception&) {
        return false;
    }
}

// The promise is fulfilled after a failure too, so the waiter wakes at once instead of sitting out
// its bound. It is shared because the waiter may have given up and returned by then.
boost::asio::awaitable<void> release_lobby(std::shared_ptr<std::promise<void>> done) {
    try {
        co_await coop::close_on_exit();
    } catch (const std::exception& e) {
        log::get("coop")->warn("coop: failed to release the lobby on exit: {}", e.what());
    }
    done->set_value();
}

}  // namespace

void handle_window_event(webview::Shell& shell, webview::Window& window, const webview::WindowEvent& event) {
    using Kind = webview::WindowEvent::Kind;
    if (event.kind == Kind::Destroyed) {
        log::get("main")->info("Window closed: {}", window.label());
        if (window.label() == kMainWindowLabel) shut_down_after_main_window(shell);
        return;
    }
    if (window.label() != kMainWindowLabel) return;
    switch (event.kind) {
        case Kind::Resized: {
            if (minimized(window)) return;
            // Matches the floor of 200 that setup_main_window applies: an event of 199 by 800 is
            // dropped whole, and the last good size stays.
            if (event.size.width < 200 || event.size.height < 200) return;
            // Asked before the lock is taken, so the settings are not held during a call into the
            // window.
            const bool is_max = maximized(window);
            auto settings = COMMON_CONFIG->lock();
            settings->window_size.width = event.size.width;
            settings->window_size.height = event.size.height;
            settings->window_size.is_maximized = is_max;
            return;
        }
        case Kind::Moved: {
            // One coordinate at or below the limit drops the event. Ordinary negative values such
            // as -1920 are kept, since a monitor may lie left of or above the origin.
            if (event.position.x <= -32000 || event.position.y <= -32000) return;
            if (!window.can_position() || minimized(window)) return;
            auto settings = COMMON_CONFIG->lock();
            settings->window_size.position = {event.position.x, event.position.y};
            return;
        }
        case Kind::CloseRequested:
            // With work running the window stays: the page asks first, and
            // the work is cancelled and settled before the window goes.
            if (!g_may_close && (g_ending || cancellation::any_active())) {
                if (event.keep_open) *event.keep_open = true;
                // The end already under way will close the window itself, so a further close is
                // only held back.
                if (g_ending) return;
                // The first close finds false and asks the page; a second one before any answer
                // finds true and ends without it, so a page that no longer responds cannot hold
                // the launcher open.
                if (std::exchange(g_asked, true)) {
                    end_in_order(shell, "close");
                    return;
                }
                util::window::emit_json("launcher:close_requested", "null");
                return;
            }
            // Reached when no operation is active or end_in_order has allowed the close; the rest
            // of the shutdown follows from Destroyed.
            discord::discord_ipc_disconnect();
            return;
        case Kind::Destroyed:
            return;
    }
}

void handle_opened_urls(std::string_view payload_json) {
    std::vector<std::string> urls;
    try {
        // A payload that is not an array of strings is dropped whole.
        urls = json::from_text<std::vector<std::string>>(payload_json);
    } catch (const std::exception&) {
        return;
    }
    for (const auto& url : urls)
        if (auto id = coop::parse_join_url(url)) coop::handle_deep_link(*id);
}

void handle_second_start(webview::Shell& shell, const std::vector<std::string>&, const std::string&) {
    log::get("main")->info("Another start of the launcher asked this one to come to the front");
    auto window = shell.window(kMainWindowLabel);
    if (!window) return;
    // Showing and focusing are tried separately, so a failure of the first does not prevent the
    // second.
    try {
        window->show();
    } catch (const std::exception&) {
    }
    try {
        window->focus();
    } catch (const std::exception&) {
    }
}

void release_coop_lobby(std::chrono::milliseconds bound) {
    auto done = std::make_shared<std::promise<void>>();
    auto released = done->get_future();
    runtime::spawn(release_lobby(done)).detach();
    // The release runs on the runtime, never on this thread, so waiting here
    // cannot block it; past the bound shutdown goes on without it.
    if (released.wait_for(bound) != std::future_status::ready)
        log::get("main")->info("Co-op release took longer than 2 s; shutting down without it");
}

void shut_down_after_main_window(webview::Shell& shell) {
    for (const auto& w : shell.windows()) {
        if (w->label() == kMainWindowLabel) continue;
        try {
            w->close();
        } catch (const std::exception&) {
        }
    }
    // The lobby goes first in both branches: its release runs on the runtime, which shut_down
    // stops.
    if (g_ending) {
        release_coop_lobby(kEndBudget.coop_release);
        shut_down(kEndBudget.runtime_grace);
    } else {
        release_coop_lobby();
        shut_down();
    }
    shell.exit(0);
}

void attach_window_end(webview::Shell& shell, std::function<void(std::function<void()>)> post) {
    g_shell = &shell;
    g_post = std::move(post);
}

void answer_close_request(bool close) {
    if (!g_shell) return;
    g_asked = false;
    if (close) end_in_order(*g_shell, "close");
}

void end_in_order(webview::Shell& shell, std::string reason) {
    // The first caller wins, and its reason is the one the page receives.
    if (std::exchange(g_ending, true)) return;
    log::get("main")->info("Ending in order ({})", reason);
    util::window::emit_json("launcher:ending", json::to_text(reason));
    const auto close_main_window = [&shell] {
        // Must be set before close(): with g_ending true, the CloseRequested handler would
        // otherwise hold the window open again.
        g_may_close = true;
        auto window = shell.window(kMainWindowLabel);
        // With no window to close, or when closing it throws, the shutdown is called directly
        // instead of through a Destroyed event.
        if (!window) {
            shut_down_after_main_window(shell);
            return;
        }
        try {
            window->close();
        } catch (const std::exception& e) {
            log::get("main")->warn("The main window could not be closed: {}", e.what());
            shut_down_after_main_window(shell);
        }
    };
    // Without a poster there is no way back to this thread, so the wait happens in place.
    if (!g_post) {
        cancel_running_operations(std::chrono::steady_clock::now() + kEndBudget.operations);
        close_main_window();
        return;
    }
    // The wait is off the main thread, which goes on drawing the page and
    // delivering the operations' answers meanwhile.
    std::thread([post = g_post, close_main_window] {
        // The deadline is an absolute time, counted from when this thread starts the wait.
        cancel_running_operations(std::chrono::steady_clock::now() + kEndBudget.operations);
        // The closing step touches windows and the flags, so it goes back to the main thread.
        post(close_main_window);
    }).detach();
}

}  // namespace wrenfold::main
