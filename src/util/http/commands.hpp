#pragma once

#include "ipc/command.hpp"

namespace wrenfold::util::http {

// upload_logs_to_pastebin.
void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::util::http
