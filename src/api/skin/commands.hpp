#pragma once

// The skin workshop's lookups: a player's textures by name, a texture's bytes
// and a local skin file's bytes.

namespace wrenfold::ipc {
class CommandTable;
}

namespace wrenfold::api::skin {

void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::api::skin
