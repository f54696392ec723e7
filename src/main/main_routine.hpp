#pragma once

// The start and the end of the process that the window program and the
// headless runner share, so that both run the launcher the same way.

#include <chrono>
#include <string_view>

#include "logging/logging.hpp"

namespace wrenfold::main {

struct MainRoutineOptions {
    // The headless runner keeps standard output for its own protocol.
    bool log_to_stdout = true;
};

// Takes the lock of the launcher's data folder (config::folders::lock_file) for
// the rest of the process, before anything there is read or written, so that
// two launcher processes never work on the same documents. False, with the
// reason on standard error after "<program>: ", when another launcher process
// holds it. A lock file that cannot be opened or locked is reported there too,
// and the start goes on.
bool hold_launcher_lock(std::string_view program);

// The start of the process, shared by the window program and the headless
// runner: logging, the timeline, crash reporting with its channel tag, the
// web view's environment, the accounts document, the start-up task and the
// Discord offer. Returns the crash-report guard, to be kept while the process
// runs.
crash_report::Guard start_launcher(const MainRoutineOptions& options = {});

// The orderly end that applies without a window: settings saved, resource
// stores flushed, the runtime stopped (tasks still running get `grace` to
// unwind after their abort).
void shut_down(std::chrono::milliseconds grace = std::chrono::seconds(5));

// The parts of an end asked for from outside (a termination signal, a close
// while work runs), so that the process is gone within 5 s: the running
// operations settle, then the co-op lobby is released, then the runtime stops.
struct EndBudget {
    std::chrono::milliseconds operations{2500};
    std::chrono::milliseconds coop_release{1000};
    std::chrono::milliseconds runtime_grace{500};
};
inline constexpr EndBudget kEndBudget{};

// Cancels every running operation as its Cancel button does (installs,
// updates, downloads, imports; one registered from now on starts cancelled),
// then waits until all have ended, at most until `deadline`. True when they
// have. From any thread but a runtime one.
bool cancel_running_operations(std::chrono::steady_clock::time_point deadline);

}  // namespace wrenfold::main
