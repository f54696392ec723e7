#pragma once

// The desktop entry that makes the desktop hand "wrenfold:" links to this
// program.

#include <filesystem>
#include <string>

namespace wrenfold::main {

inline constexpr std::string_view kDesktopEntryName = "com.ketlo.wrenfold.desktop";

// The entry's text for the program at `executable`.
std::string desktop_entry_text(const std::filesystem::path& executable);

// Writes the entry under <data_home>/applications when its text differs from
// what is there (atomically), and then, when xdg-mime is on the PATH, makes it
// the handler of "wrenfold:" links. True when the file was written.
bool install_desktop_entry(const std::filesystem::path& data_home, const std::filesystem::path& executable);

// $XDG_DATA_HOME, else ~/.local/share; empty when neither is known.
std::filesystem::path user_data_home();

}  // namespace wrenfold::main
