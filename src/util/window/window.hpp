#pragma once

// The main window as the rest of the launcher sees it: something that named
// events with JSON payloads can be sent to. The GTK window, the headless
// runner's printer and the tests' recorder all implement it.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/json/codec.hpp"

namespace wrenfold::util::window {

// A further window of the application.
struct WindowSpec {
    std::string label;
    std::string page;   // application-relative address, query included
    std::string title;
    int width = 0;      // inner size, logical pixels
    int height = 0;
};

// The application's windows by label, on the thread that owns them. Every
// operation throws Error with the window service's text.
class WindowHost {
  public:
    virtual ~WindowHost() = default;
    virtual bool has_window(std::string_view label) = 0;
    virtual void show(std::string_view label) = 0;
    virtual void unminimize(std::string_view label) = 0;
    virtual void focus(std::string_view label) = 0;
    virtual void set_title(std::string_view label, const std::string& title) = 0;
    // Asks the window to close, as its close button does.
    virtual void close(std::string_view label) = 0;
    virtual void create(const WindowSpec& spec) = 0;
};

class Window {
  public:
    virtual ~Window() = default;
    // Sends `event` with its payload (JSON text) to every listener of the
    // window's page. Called from any thread; implementations hop to their
    // own thread as they need.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // Brings the window to the screen and gives it the focus (the end of a
    // browser sign-in). Windows without a screen do nothing. Throws Error
    // with the window service's text.
    virtual void show() {}
    virtual void set_focus() {}
    // Takes the window off the screen while a game runs, and brings it back.
    // Called from any thread; they never throw. Windows without a screen do
    // nothing.
    virtual void hide() {}
    virtual void restore() {}
    // Asks the window to close as its close button does, which starts the
    // launcher's orderly shutdown. Windows without a screen do nothing.
    virtual void close() {}
    // Hands `f` to the thread that owns the application's windows, in the
    // order of the calls, without waiting for it. False when this window has
    // no such windows (headless runner) or the hand-over failed.
    virtual bool with_windows(std::function<void(WindowHost&)> f) {
        (void)f;
        return false;
    }
};

// Set once by the start-up task, right before "launcher:start" (under the
// main-window lock, so no event slips in between).
inline std::atomic<bool> IS_LAUNCHER_STARTED{false};

// MAIN_WINDOW: set once the main window exists. Returns the previous window.
std::shared_ptr<Window> set_main_window(std::shared_ptr<Window> window);
// How many set_main_window calls wait now for a sender that holds the
// window; lets a test see a replacement held back by a send.
std::size_t main_window_replacements_waiting();
std::shared_ptr<Window> main_window();
bool has_main_window();

// Runs `f` with the main window (null while there is none) while holding the
// holder's lock, so that nothing else sends in between.
void with_main_window(const std::function<void(Window*)>& f);

// Sends an event to the main window; dropped (false) while there is none.
// Events are never queued.
bool emit_json(std::string_view event, std::string payload_json);

// Sends an event to every window of the application. Until the shell installs
// its sender, the main window alone receives it.
using AllWindowsSender = std::function<void(std::string_view event, std::string payload_json)>;
void set_all_windows_sender(AllWindowsSender sender);
void emit_json_to_all(std::string_view event, std::string payload_json);

template <class T>
void emit_to_all(std::string_view event, const T& payload) {
    emit_json_to_all(event, json::to_text(payload));
}

// A name the shell accepts for an event: letters, digits, "-", "/", ":", "_".
bool is_event_name(std::string_view event);

// The running application as commands and their helper threads see it;
// cheap to copy and to keep on any thread. Events sent through it reach
// every window.
struct AppHandle {
    void emit(std::string_view event, std::string payload_json) const {
        emit_json_to_all(event, std::move(payload_json));
    }
};

template <class T>
bool emit(std::string_view event, const T& payload) {
    if (!has_main_window()) return false;
    return emit_json(event, json::to_text(payload));
}

}  // namespace wrenfold::util::window
