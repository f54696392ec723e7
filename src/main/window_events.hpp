#pragma once

// What the shell does after start-up: keeping the main window's geometry in
// the settings, the second start, deep links opened while running, and the
// orderly shutdown when the main window goes.

#include <chrono>
#include <functional>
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
// After end_in_order the tighter bounds of kEndBudget apply.
void shut_down_after_main_window(webview::Shell& shell);

// The window program's shell and how code off the main thread gets work onto
// it (the shell's post); set once before its loop runs. Without them (the
// headless runner) a page's answer to a close request does nothing.
void attach_window_end(webview::Shell& shell, std::function<void(std::function<void()>)> post);

// The page's answer to "launcher:close_requested" (sent when the main window
// is closed while operations run, and the window kept open): `close` ends
// the launcher in order, else the window stays and a later close asks again.
// A close asked again before any answer ends in order without asking.
void answer_close_request(bool close);

// The end asked for by a termination signal (`reason` its name) or by a close
// of the main window while operations run ("close"), on the main thread: the
// pages get "launcher:ending" with the reason, every running operation is
// cancelled as its Cancel button does and waited for off the main thread
// (kEndBudget), and then the main window closes, which ends the launcher as
// a close always does. A second call while one runs does nothing.
void end_in_order(webview::Shell& shell, std::string reason);

}  // namespace wrenfold::main
