#pragma once

// One webview window as the shell's users see it. The GTK implementation is
// shell.cpp; tests use fakes. Geometry is in physical pixels. Every call but
// emit() belongs on the main thread (the shell's event loop); failures throw
// wrenfold::Error.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::webview {

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct Monitor {
    PhysicalPosition position;
    PhysicalSize size;
};

class Window {
  public:
    virtual ~Window() = default;

    virtual std::string label() const = 0;

    // Sends a named event with a JSON payload to the page's listeners; from
    // any thread.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // Runs a script in the current page.
    virtual void eval(std::string_view script) = 0;

    virtual void set_title(const std::string& title) = 0;
    // The page's zoom one step in (> 0), out (< 0), or back to 100 % (0).
    virtual void step_zoom(int direction) = 0;
    virtual void set_shadow(bool on) = 0;
    virtual void set_size(PhysicalSize size) = 0;
    virtual PhysicalSize size() const = 0;
    // False where the window system keeps positions to itself (Wayland).
    virtual bool can_position() const = 0;
    virtual void set_position(PhysicalPosition position) = 0;
    virtual void center() = 0;
    virtual std::vector<Monitor> monitors() const = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_maximized() const = 0;
    virtual void set_maximizable(bool on) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void focus() = 0;
    // Asks the window to close, as the window system's close button does.
    virtual void close() = 0;
    virtual void open_devtools() = 0;
};

struct WindowEvent {
    enum class Kind { Resized, Moved, CloseRequested, Destroyed } kind;
    PhysicalSize size;          // Resized
    PhysicalPosition position;  // Moved
    // CloseRequested: the handler sets *keep_open to keep the window open.
    bool* keep_open = nullptr;
};

}  // namespace wrenfold::webview

#include <functional>
#include <memory>

namespace wrenfold::webview {

// The application as its setup hook and event handlers see it.
class Shell {
  public:
    virtual ~Shell() = default;
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;
    virtual std::vector<std::shared_ptr<Window>> windows() = 0;
    // A native listener of an application event ("deep-link://new-url").
    virtual void listen(std::string event, std::function<void(const std::string& payload_json)> handler) = 0;
    // The deep links of the process's own start; throws when unknown.
    virtual std::vector<std::string> startup_urls() = 0;
    // Ends the event loop; run() then returns `status`.
    virtual void exit(int status) = 0;
};

}  // namespace wrenfold::webview
