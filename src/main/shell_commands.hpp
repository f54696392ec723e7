#pragma once

#include <atomic>
#include <string>

#include "ipc/command.hpp"

namespace wrenfold::main {

// Set once by the start-up task, right before "launcher:start".
inline std::atomic<bool> IS_LAUNCHER_STARTED{false};

// "supported" when this copy runs as an AppImage, else "notAnAppImage".
std::string updater_install_support();

void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::main
