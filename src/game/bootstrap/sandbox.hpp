#pragma once

// The game's own home directory: Java's user.home points into the
// installation, so nothing the game writes "at home" lands in the user's.

#include <filesystem>
#include <string>
#include <vector>

namespace wrenfold::game::bootstrap::sandbox {

// One option, "-Duser.home=" + the path (invalid UTF-8 replaced).
std::vector<std::string> sandbox_jvm_args(const std::filesystem::path& game_directory);

}  // namespace wrenfold::game::bootstrap::sandbox
