#pragma once

// The saved-skin library's commands.

namespace wrenfold::ipc {
class CommandTable;
}

namespace wrenfold::profile::skin_library {

void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::profile::skin_library
