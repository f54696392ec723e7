#pragma once

namespace wrenfold::ipc {
class CommandTable;
}

namespace wrenfold::modification {

// Adds the catalogue content commands to the command table.
void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::modification
