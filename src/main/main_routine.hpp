#pragma once

#include "logging/logging.hpp"

namespace wrenfold::main {

struct MainRoutineOptions {
    // The headless runner keeps standard output for its own protocol.
    bool log_to_stdout = true;
};

// The start of the process, shared by the window program and the headless
// runner: logging, the timeline, crash reporting with its channel tag, the
// web view's environment, the accounts document, the start-up task and the
// Discord offer. Returns the crash-report guard, to be kept while the process
// runs.
crash_report::Guard start_launcher(const MainRoutineOptions& options = {});

// The orderly end that applies without a window: settings saved, resource
// stores flushed, the runtime stopped.
void shut_down();

}  // namespace wrenfold::main
