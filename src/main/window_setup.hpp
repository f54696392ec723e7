#pragma once

// The setup hook of the main window: logging, the context-menu block, the
// saved geometry, MAIN_WINDOW and the deep links of the start.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/webview/window.hpp"
#include "util/window/window.hpp"

namespace wrenfold::main {

inline constexpr std::string_view kMainWindowLabel = "Wrenfold";

// Blocks the browser's context menu in the page it runs in.
inline constexpr std::string_view kContextMenuScript =
    "document.addEventListener('contextmenu', function (e) { e.preventDefault(); return false; }, true);";

// True when (x, y) lies on a monitor, up to 64 pixels left of or above it and
// strictly inside its right and bottom edges.
bool position_is_on_a_monitor(const webview::Window& window, std::int32_t x, std::int32_t y);

// Hands a job to the main thread with the application's windows (the
// program's shell provides it; see Window::with_windows).
using WindowsPoster = std::function<bool(std::function<void(util::window::WindowHost&)>)>;

// Runs once on the main thread when the main window exists; throws Error
// when the window is missing or the script cannot be injected. `windows`
// lets MAIN_WINDOW reach the other windows.
void setup_main_window(webview::Shell& shell, WindowsPoster windows = {});

// The main window as the rest of the launcher sends events to it; with the
// application, it also reaches the application's other windows.
std::shared_ptr<util::window::Window> as_event_window(std::shared_ptr<webview::Window> window,
                                                      WindowsPoster windows = {});

}  // namespace wrenfold::main
