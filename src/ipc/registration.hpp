#pragma once

#include "ipc/command.hpp"

namespace wrenfold::ipc {

// Adds the commands of every subsystem that is built.
void register_all(CommandTable& table);

}  // namespace wrenfold::ipc
