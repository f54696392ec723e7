#pragma once

namespace wrenfold::ipc {
class CommandTable;
}

namespace wrenfold::coop {

// The co-op commands of the shell's table.
void register_commands(ipc::CommandTable& t);

}  // namespace wrenfold::coop
