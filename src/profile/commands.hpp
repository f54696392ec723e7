#pragma once

#include "ipc/command.hpp"

namespace wrenfold::profile {

// The account commands.
void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::profile
