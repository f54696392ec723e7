#include "ipc/command.hpp"
#include "platform/runtime/task.hpp"

#include <atomic>

#include <boost/asio/post.hpp>

#include "platform/runtime/runtime.hpp"

namespace wrenfold::ipc {

bool dispatch_command(Invocation inv) {
    return dispatch_in(command_table(), std::move(inv));
}

namespace {

std::atomic<bool> g_starting{false};

}  // namespace

void set_starting(bool starting) {
    g_starting = starting;
}

bool starting() {
    return g_starting.load();
}

bool dispatch_in(const CommandTable& table, Invocation inv) {
    const Command* cmd = table.find(inv.name);
    if (!cmd) return false;
    if (cmd->after_start && starting()) {
        // A translation key of the page, which holds its controls until "launcher:start".
        inv.responder->err_json(json::Writer::quote("launcher.starting"), {}, {});
        return true;
    }
    if (cmd->mode == Mode::MainThread) {
        cmd->run_now(inv);
    } else if (cmd->run_blocking) {
        // The job keeps the handler alive: a table may go while it runs. A
        // responder that throws must not end a pool thread.
        boost::asio::post(runtime::blocking_executor(), [run = cmd->run_blocking, inv = std::move(inv)]() mutable {
            try {
                (*run)(inv);
            } catch (...) {
            }
        });
    } else {
        runtime::spawn(cmd->run_task(std::move(inv))).detach();
    }
    return true;
}

}  // namespace wrenfold::ipc
