#pragma once

#include <atomic>
#include <string>

#include "ipc/command.hpp"

namespace wrenfold::main {

// Set once by the start-up task, right before "launcher:start".
inline std::atomic<bool> IS_LAUNCHER_STARTED{false};

void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::main
