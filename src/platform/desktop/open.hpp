#pragma once

#include <filesystem>

namespace wrenfold::desktop {

// Opens a folder or file with the desktop's default application
// ("xdg-open", started without a shell and not waited for). Throws
// wrenfold::Error with the system's text when it cannot be started.
void open_path(const std::filesystem::path& path);

}  // namespace wrenfold::desktop
