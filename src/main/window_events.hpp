#pragma once

// What the shell does after start-up: keeping the main window's geometry in
// the settings, the second start, deep links opened while running, and the
// orderly shutdown when the main window goes.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/window.hpp"

namespace wrenfold::main {

// The window-event handler, for every window, on the main thread.
void handle_window_event(webview::Shell& shell, webview::Window& window, const webview::WindowEvent& event);

// The payload of "deep-link://new-url": a JSON array of URLs; co-op join
// links among them go to co-op handling, anything else is ignored.
void handle_opened_urls(std::string_view payload_json);

// Called in the running launcher when the program is started again (after
// the shell has turned the arguments' deep links into opened-URL events).
void handle_second_start(webview::Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

// Releases the co-op lobby on the service, waiting for it at most `bound`
// (the release goes on without a waiter after that). Not on a runtime thread.
void release_coop_lobby(std::chrono::milliseconds bound = std::chrono::seconds(2));

// Other windows closed, the co-op lobby released (at most 2 s), settings
// saved, resource stores flushed, the runtime stopped, exit status 0.
void shut_down_after_main_window(webview::Shell& shell);

}  // namespace wrenfold::main
