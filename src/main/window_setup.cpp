/*
 * Prepares the main window once the shell has created it, and wraps it in the object through which
 * other modules reach it. setup_main_window first does what must succeed, finding the window and
 * injecting the script, and throws if it fails; errors in applying the saved geometry are only
 * logged. The wrapper is published before any link is handled, so link handling finds a main
 * window in place.
 */
#include "main/window_setup.hpp"

#include <algorithm>

#include "config/common_config.hpp"
#include "coop/deep_link.hpp"
#include "logging/logging.hpp"
#include "main/window_events.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "startup_timing/startup_timing.hpp"

namespace wrenfold::main {

namespace {

// Adapts a webview window to the interface the other modules use. It shares ownership of the
// window, and both members are set at construction and only read afterwards.
class EventWindow final : public util::window::Window {
  public:
    EventWindow(std::shared_ptr<webview::Window> w, WindowsPoster windows)
        : window_(std::move(w)), windows_(std::move(windows)) {}
    // Goes to the window on the calling thread, without the poster that the calls below use.
    void emit(std::string_view event, std::string payload_json) override {
        window_->emit(event, std::move(payload_json));
    }
    // The sign-in and the launch call these from runtime threads: they go to
    // the main loop, as everything that touches GTK must.
    void show() override {
        on_window_thread([](webview::Window& w) { w.show(); });
    }
    void set_focus() override {
        on_window_thread([](webview::Window& w) { w.focus(); });
    }
    void hide() override {
        on_window_thread([](webview::Window& w) { w.hide(); });
    }
    void restore() override {
        on_window_thread([](webview::Window& w) { w.show(); });
    }
    void close() override {
        on_window_thread([](webview::Window& w) { w.close(); });
    }
    // False without a poster, when f will not run; otherwise the poster's own answer.
    bool with_windows(std::function<void(util::window::WindowHost&)> f) override {
        return windows_ && windows_(std::move(f));
    }

  private:
    void on_window_thread(void (*op)(webview::Window&)) {
        // The job holds its own reference to the window, so it may run after this wrapper is gone.
        // An exception stops here because the caller has moved on by the time the main loop runs
        // the job.
        auto run = [window = window_, op](util::window::WindowHost&) {
            try {
                op(*window);
            } catch (const std::exception&) {
            }
        };
        // Without a poster there is no window thread to hand it to.
        if (windows_) windows_(std::move(run));
    }

    std::shared_ptr<webview::Window> window_;
    WindowsPoster windows_;
};

}  // namespace

std::shared_ptr<util::window::Window> as_event_window(std::shared_ptr<webview::Window> window, WindowsPoster windows) {
    return std::make_shared<EventWindow>(std::move(window), std::move(windows));
}

bool position_is_on_a_monitor(const webview::Window& window, std::int32_t x, std::int32_t y) {
    std::vector<webview::Monitor> monitors;
    try {
        monitors = window.monitors();
    } catch (const std::exception& e) {
        log::get("main")->warn("Failed to enumerate monitors: {}", e.what());
        // Answering false makes setup_main_window center the window instead of using a position it
        // could not check.
        return false;
    }
    // 64-bit sums: a saved coordinate near the limits must not wrap.
    const std::int64_t px = x, py = y;
    // For a 1920 by 1080 monitor at (0, 0), x may run from -64 to 1919: -65 fails the first test
    // and 1920 the third. An empty monitor list gives false.
    return std::ranges::any_of(monitors, [&](const webview::Monitor& m) {
        const std::int64_t mx = m.position.x, my = m.position.y;
        return mx <= px + 64 && my <= py + 64 && px < mx + m.size.width && py < my + m.size.height;
    });
}

void setup_main_window(webview::Shell& shell, WindowsPoster windows) {
    const auto log = log::get("main");
    // The process logger is attached by the shared start of the launcher;
    // only a shell started without it attaches here.
    if (!logging::is_attached()) logging::attach_sentry_logger();

    // A missing window is only logged at this point; the lookup below turns it into an error.
    if (auto w = shell.window(kMainWindowLabel)) {
        w->set_shadow(true);
    } else {
        log::get("util::window")
            ->warn("set_window_shadow: webview window \"{}\" not found; skipping shadow", kMainWindowLabel);
    }
    const auto window = shell.window(kMainWindowLabel);
    if (!window) throw Error(fmt::format("webview window '{}' not found", kMainWindowLabel));
    try {
        window->eval(kContextMenuScript);
    } catch (const std::exception& e) {
        throw Error(fmt::format("Failed to inject context menu blocking script: {}", e.what()), classify(e));
    }

    using config::common_config::COMMON_CONFIG;
    // A copy, because the Resized and Moved handlers write these same fields once the window
    // starts to change. It also means the lock is not held while the geometry is applied.
    const auto saved = COMMON_CONFIG->lock()->window_size;
    {
        // The braces release the lock before the calls below, which can set off handlers that take
        // it.
        auto settings = COMMON_CONFIG->lock();
        window->set_shadow(settings->system_decorations);
    }

    try {
        // Each side is raised on its own: a saved 1280 by 150 opens as 1280 by 200.
        window->set_size(
            {std::max<std::uint32_t>(saved.width, 200), std::max<std::uint32_t>(saved.height, 200)});
    } catch (const std::exception& e) {
        log->warn("Failed to set window size: {}", e.what());
    }

    const auto [x, y] = saved.position;
    // Where the window system keeps positions to itself, only size applies.
    if (x != 0 && y != 0 && window->can_position()) {
        // A saved place can lie outside every screen, for instance after a monitor was unplugged,
        // and the window would then open out of reach.
        if (position_is_on_a_monitor(*window, x, y)) {
            try {
                window->set_position({x, y});
            } catch (const std::exception& e) {
                log->warn("Failed to set window position: {}", e.what());
            }
        } else {
            log->warn("Saved window position ({}, {}) is off every monitor; centering instead", x, y);
            try {
                window->center();
            } catch (const std::exception& e) {
                log->warn("Failed to center window: {}", e.what());
            }
        }
    }

    if (saved.is_maximized) {
        log->debug("Maximized");
        try {
            window->set_maximizable(true);
        } catch (const std::exception& e) {
            log->warn("Failed to set window maximizable: {}", e.what());
        }
    }

    // The main window may be set only once per process. A second run stops here, before it adds
    // another link listener.
    if (util::window::main_window()) throw Error("Failed to set the app handle");
    util::window::set_main_window(as_event_window(window, std::move(windows)));

    // Links opened while running arrive here as JSON text; those of the start are already a list
    // and are read directly below.
    shell.listen("deep-link://new-url", [](const std::string& payload) { handle_opened_urls(payload); });
    try {
        for (const auto& url : shell.startup_urls())
            if (auto id = coop::parse_join_url(url)) coop::handle_deep_link(*id);
    } catch (const std::exception& e) {
        log->warn("Failed to read startup deep link: {}", e.what());
    }

    // Comes last, so the milestone is not marked when a step above has thrown.
    startup_timing::mark(startup_timing::Milestone::SetupHookDone);
}

}  // namespace wrenfold::main
