#pragma once

// Every save of the settings ("common.json") goes through these two. The
// file is written outside the settings lock, so that a slow disk holds no one
// who only reads the settings (a batch's transfer threads, the window); the
// saves themselves go one at a time, in the order of their changes.

#include <functional>

#include "config/common_config.hpp"

namespace wrenfold::config::common_config {

// Makes `change` on a copy of the settings, saves the copy, then makes the
// same change on the settings in memory and gives them back. Throws the
// document::SaveError of a refused save; memory is then as it was.
CommonConfiguration change_settings(const std::function<void(CommonConfiguration&)>& change);

// Saves the settings as memory holds them; a refused save is logged.
void save_settings_or_log() noexcept;

}  // namespace wrenfold::config::common_config
