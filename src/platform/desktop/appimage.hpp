#pragma once

// Whether this process is the program of an AppImage. The AppImage runtime
// mounts (or extracts) the image, sets APPIMAGE (the image file) and APPDIR
// (the mount) and starts the program inside; every child of that program
// inherits both, a launcher installed otherwise and started from it too. Only
// a process whose executable lies below APPDIR runs from that image.

#include <filesystem>
#include <optional>

namespace wrenfold::desktop {

// `appimage` when `executable` lies below the folder `appdir` names, both
// resolved; else none. Nothing, empty or a relative APPDIR is none; what the
// APPIMAGE text is worth is for the caller to check.
const char* appimage_of(const std::filesystem::path& executable, const char* appimage, const char* appdir);

// appimage_of for this process: its executable, $APPIMAGE and $APPDIR.
const char* own_appimage();

}  // namespace wrenfold::desktop
