#pragma once

// The co-op room's entry into the command table; the lobby and join commands
// themselves live in coop/commands/.

namespace wrenfold::ipc {
class CommandTable;
}

namespace wrenfold::coop {

// The co-op commands of the shell's table.
void register_commands(ipc::CommandTable& t);

}  // namespace wrenfold::coop
