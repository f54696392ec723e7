#pragma once

// Setting aside a file that cannot be parsed, under a name of its own, so
// that a second fault never replaces the copy of the first. The documents of
// this module and the saved-skin index share it.

#include <filesystem>

namespace wrenfold::document {

// How a file is set aside: moved, or linked so that it also stays where it
// is until its replacement is written over it (moved where the file system
// has no hard links).
enum class Aside { Move, Link };

// Sets `path` aside as "<name>.corrupt-<yyyymmddThhmmssZ>", or with "-1",
// "-2" … added when that name is taken: never over a copy set aside before.
// Returns the new path; throws Error ("Could not move {} aside: {}") when it
// cannot be done.
std::filesystem::path set_aside(const std::filesystem::path& path, Aside how = Aside::Move);

}  // namespace wrenfold::document
