#pragma once

// The game console: a second window beside the main one that follows the
// running game's output ("game:log"). At most one exists, found by its label.

#include <string>
#include <string_view>

#include "util/window/window.hpp"

namespace wrenfold::game {

inline constexpr std::string_view kConsoleLabel = "console";

// What a new console window shows for an installation; its title is in the
// window's `language` ("de-DE").
util::window::WindowSpec console_window_spec(std::string_view installation_id, std::string_view installation_name,
                                             std::string_view language);

// Brings the open console to the front with the installation's name in its
// title, or opens one for the installation.
// Returns at once; the window is made on the window thread. Nothing happens
// before the main window exists.
void open_console_window(std::string installation_id, std::string installation_name, std::string_view language);
// Asks an open console window to close.
void close_console_window();

}  // namespace wrenfold::game
