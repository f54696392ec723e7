#pragma once

#include "config/common_config.hpp"

namespace wrenfold::updater_support {

// The launcher's update channel from the settings.
config::common_config::UpdateChannel configured_channel();

}  // namespace wrenfold::updater_support
