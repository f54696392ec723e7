#pragma once

// Removing a folder tree without ever following a link out of it, for every
// removal of a folder the player or a download could have put links in.

#include <filesystem>

namespace wrenfold::paths {

// Removes `path` with everything under it, never following a symbolic link:
// a link met anywhere (also `path` itself) is removed as a link and its target
// is left alone. Works through directory descriptors, so a folder swapped
// for a link while the walk runs is not entered. Returns 0, or the errno of
// the first failure (ENOENT when `path` does not exist); the walk goes on
// after a failure and removes what it can.
int remove_tree(const std::filesystem::path& path);

}  // namespace wrenfold::paths
