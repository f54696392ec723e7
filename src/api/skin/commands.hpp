#pragma once

// The skin workshop's lookups: a player's textures by name, a texture's bytes,
// a local skin file's bytes and a Mojang account's head.

#include <cstddef>

namespace wrenfold::ipc {
class CommandTable;
}

namespace wrenfold::api::skin {

// A local skin or cape file the page asks for is at most this large; a larger
// one answers "File too large". HD skins stay far below it.
inline constexpr std::size_t kMaxSkinFileBytes = 16 * 1024 * 1024;

void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::api::skin
