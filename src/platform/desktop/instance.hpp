#pragma once

#include <string>

namespace wrenfold::desktop {

// True when a program holds `app_id` on this user's session bus (a launcher
// window is running). False when there is no session bus.
bool instance_running(const std::string& app_id);

}  // namespace wrenfold::desktop
