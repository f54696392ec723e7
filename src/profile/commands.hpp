#pragma once

// The accounts' page commands: signing in and out, the list of accounts and
// its order, and the account the next launch uses.

#include "ipc/command.hpp"

namespace wrenfold::profile {

// The account commands.
void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::profile
