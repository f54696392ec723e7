#pragma once

// The catalogue room's entry into the command table: searching Modrinth and
// CurseForge, installing their content and checking it for updates.

namespace wrenfold::ipc {
class CommandTable;
}

namespace wrenfold::modification {

// Adds the catalogue content commands to the command table.
void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::modification
