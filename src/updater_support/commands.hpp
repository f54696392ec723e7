#pragma once

// The page commands of the launcher's own update: the check, the signed
// download and install, and the list of releases.

#include "ipc/command.hpp"

namespace wrenfold::updater_support {

// check_for_update, download_and_install_update, get_launcher_releases.
void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::updater_support
