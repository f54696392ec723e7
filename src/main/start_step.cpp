/*
 * Keeps the step the start is at behind one mutex and numbers each change; a copy of each new
 * state is emitted to the window, and current_start_step gives the same state to a page that asks.
 */
#include "main/start_step.hpp"

#include <mutex>

#include "util/window/window.hpp"

namespace wrenfold::main {

namespace {

std::mutex g_mutex;
StartStepState g_state{std::string(name(StartStep::Versions)), 0};

}  // namespace

std::string_view name(StartStep step) {
    switch (step) {
        case StartStep::Versions: return "versions";
        case StartStep::Installations: return "installations";
        case StartStep::Recovery: return "recovery";
        case StartStep::Store: return "store";
        case StartStep::Services: return "services";
        case StartStep::Window: return "window";
    }
    return "versions";
}

void begin_start_step(StartStep step) {
    // Copied under the lock and emitted after it, so a slow emit never holds up
    // current_start_step.
    StartStepState now;
    {
        std::lock_guard g(g_mutex);
        // The old seq is read before the assignment: the first call turns 0 into 1.
        g_state = {std::string(name(step)), g_state.seq + 1};
        now = g_state;
    }
    // Before the window exists nobody listens; the page asks once it loads.
    (void)util::window::emit("launcher:start_step", now);
}

StartStepState current_start_step() {
    std::lock_guard g(g_mutex);
    return g_state;
}

}  // namespace wrenfold::main
