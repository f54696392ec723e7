#pragma once

// SIGTERM, SIGINT and SIGHUP (a log-out, a task manager's End, Ctrl+C, a
// closed terminal) end the launcher in order rather than at once: they are
// taken on one thread of their own, which hands the first one to the program;
// the second ends the process at once, as the signal would have without us.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace wrenfold::main {

// Blocks the three signals in the calling thread, and so in every thread
// started from it afterwards. First thing in main, before any thread exists:
// until take_termination_signals runs, a signal waits instead of ending the
// process.
void block_termination_signals();

// Starts the thread that takes the signals (once; later calls do nothing),
// from the main thread. From then on a signal that lands on any other thread
// is handed to the taker by a handler, and the calling thread has them
// unblocked again, so that the processes GLib and WebKit start from it (the
// web processes, a browser) begin with the default mask, as process::Child's
// do. The first signal runs `on_first` on the taker with the signal's number:
// it should only hand the work on (post to a loop, notify a waiter). A second
// one ends the process at once with that signal's default action, and so does
// `backstop` passing after the first, should the end in order hang. Either
// says so on standard error after "<program>: ".
void take_termination_signals(std::string program, std::function<void(int signal)> on_first,
                              std::chrono::milliseconds backstop = std::chrono::seconds(6));

// "SIGTERM", "SIGINT", "SIGHUP", else "another signal".
std::string_view termination_signal_name(int signal);

}  // namespace wrenfold::main
