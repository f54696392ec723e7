#pragma once

// The page command that shares the launcher's log through a paste service.

#include "ipc/command.hpp"

namespace wrenfold::util::http {

// upload_logs_to_pastebin.
void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::util::http
