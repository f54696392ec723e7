#pragma once

// The skin workshop's lookups: a player's textures by name, a texture's bytes,
// a local skin file's bytes and a Mojang account's head.

namespace wrenfold::ipc {
class CommandTable;
}

namespace wrenfold::api::skin {

void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::api::skin
