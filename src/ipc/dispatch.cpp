#include "ipc/command.hpp"
#include "platform/runtime/task.hpp"

#include <boost/asio/post.hpp>

#include "platform/runtime/runtime.hpp"

namespace wrenfold::ipc {

bool dispatch_command(Invocation inv) {
    return dispatch_in(command_table(), std::move(inv));
}

bool dispatch_in(const CommandTable& table, Invocation inv) {
    const Command* cmd = table.find(inv.name);
    if (!cmd) return false;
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
