#pragma once

// The part of the instance import that copies one game directory into another.

#include <cstdint>
#include <filesystem>

namespace wrenfold::installation::import::common {

// Takes over the content folders ("mods", "resourcepacks", "shaderpacks"),
// "saves" (unless `skip_worlds`) and "config", and the files "servers.dat",
// "options.txt", "optionsshaders.txt", "optionsof.txt" from `source` into
// `destination`, moving instead of copying when `move` is set. Returns how
// many files could not be taken over (each logged). Throws wrenfold::Error
// "Source and destination overlap: {} <-> {}" when one lies inside the other.
std::uint32_t copy_game_files_scoped(const std::filesystem::path& source, const std::filesystem::path& destination,
                                     bool move, bool skip_worlds);

}  // namespace wrenfold::installation::import::common
