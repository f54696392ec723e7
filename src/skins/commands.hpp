#pragma once

// The skins service's commands: skin profiles, the account's skin and cape,
// and the heads and textures of the service's players.

namespace wrenfold::ipc {
class CommandTable;
}

namespace wrenfold::skins {

void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::skins
