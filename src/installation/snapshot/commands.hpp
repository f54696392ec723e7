#pragma once

namespace wrenfold::ipc {
class CommandTable;
}

namespace wrenfold::installation::snapshot {

// Adds the snapshot and rollback commands to the command table.
void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::installation::snapshot
