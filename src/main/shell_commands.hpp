#pragma once

// The commands about the launcher itself rather than a game: the window, the
// state of the start and the host facts the settings page shows.

#include <string>

#include "ipc/command.hpp"

namespace wrenfold::main {

// The shell's own commands (window, start-up state, host facts).
void register_shell_commands(ipc::CommandTable& table);

}  // namespace wrenfold::main
