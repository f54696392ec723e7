#pragma once

#include "ipc/command.hpp"

namespace wrenfold::main {

// The shell's commands: window and start-up state, the video server, the
// main-menu media.
void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::main
