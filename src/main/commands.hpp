#pragma once

// Everything the program's own room adds to the command table: the shell's
// commands, the video server and the main menu's media.

#include "ipc/command.hpp"

namespace wrenfold::main {

// The shell's commands: window and start-up state, the video server, the
// main-menu media.
void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::main
