#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace wrenfold::paths {

// The whole content of a file, read with one read(2) into a string of its
// size (more reads only when it grows meanwhile); nothing when it cannot be
// opened or read. Blocks: call it on the blocking pool.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace wrenfold::paths
