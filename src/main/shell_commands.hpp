#pragma once

#include <string>

#include "ipc/command.hpp"

namespace wrenfold::main {

// The shell's own commands (window, start-up state, host facts).
void register_shell_commands(ipc::CommandTable& table);

}  // namespace wrenfold::main
