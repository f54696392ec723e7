#pragma once

#include "ipc/command.hpp"

namespace wrenfold::updater_support {

// check_for_update, download_and_install_update, get_launcher_releases.
void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::updater_support
