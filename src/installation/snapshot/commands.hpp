#pragma once

// The snapshot room's page commands: listing, restoring and deleting an
// installation's snapshots, and the roll-backs a modpack update left.

namespace wrenfold::ipc {
class CommandTable;
}

namespace wrenfold::installation::snapshot {

// Adds the snapshot and rollback commands to the command table.
void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::installation::snapshot
