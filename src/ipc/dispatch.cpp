#include "ipc/command.hpp"
#include "platform/runtime/task.hpp"

namespace wrenfold::ipc {

bool dispatch_command(Invocation inv) {
    return dispatch_in(command_table(), std::move(inv));
}

bool dispatch_in(const CommandTable& table, Invocation inv) {
    const Command* cmd = table.find(inv.name);
    if (!cmd) return false;
    if (cmd->mode == Mode::MainThread) {
        cmd->run_now(inv);
    } else {
        runtime::spawn(cmd->run_task(std::move(inv))).detach();
    }
    return true;
}

}  // namespace wrenfold::ipc
