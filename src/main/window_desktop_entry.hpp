#pragma once

// The desktop entry that gives the launcher its name, icon and window class
// in the desktop's menus and docks, and makes the desktop hand "wrenfold:"
// links to it. An installed copy has its entry from the package; a copy run
// from a build tree or an AppImage writes one of its own into the user's
// data folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::main {

// The application id: the entry's name without ".desktop", the icon's name
// and the window's class (the program name GTK gives the window).
inline constexpr std::string_view kApplicationId = "com.ketlo.wrenfold";
inline constexpr std::string_view kDesktopEntryName = "com.ketlo.wrenfold.desktop";
inline constexpr std::string_view kLinkType = "x-scheme-handler/wrenfold";

// The entry's text for the program at `executable`.
std::string desktop_entry_text(const std::filesystem::path& executable);

// The program the user's own entry should start, or nothing when this copy
// is installed: its prefix's share folder is one of the desktop's data
// folders (`data_dirs`) and holds the entry. Inside an AppImage (`appimage`
// and `appdir`, the values of $APPIMAGE and $APPDIR: the executable lies
// below the mount and the image is a file) it is the AppImage, which stays
// where the player put it, not the program inside its temporary mount.
std::optional<std::filesystem::path> own_entry_program(const std::filesystem::path& executable,
                                                       const char* appimage, const char* appdir,
                                                       const std::vector<std::filesystem::path>& data_dirs);

// The desktop's data folders: $XDG_DATA_HOME and $XDG_DATA_DIRS, as GLib reads them.
std::vector<std::filesystem::path> desktop_data_dirs();

// The icon that comes with the program at `executable`, if it has one: the
// installed tree's (the AppImage's folder is one), else `fallback`.
std::optional<std::filesystem::path> bundled_icon(const std::filesystem::path& executable,
                                                  const std::filesystem::path& fallback);

// Writes the entry under <data_home>/applications, and the icon `icon` (an
// SVG file) into <data_home>/icons, each only when it differs from what is
// there (atomically); then makes the entry the handler of "wrenfold:" links
// through GIO. True when the entry was written.
bool install_desktop_entry(const std::filesystem::path& data_home, const std::filesystem::path& executable,
                           const std::optional<std::filesystem::path>& icon = std::nullopt);

// $XDG_DATA_HOME, else ~/.local/share; empty when neither is known.
std::filesystem::path user_data_home();

}  // namespace wrenfold::main
