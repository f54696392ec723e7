#include "updater_support/updater_support.hpp"

namespace wrenfold::updater_support {

config::common_config::UpdateChannel configured_channel() {
    return config::common_config::COMMON_CONFIG->lock()->network_settings.update_channel;
}

}  // namespace wrenfold::updater_support
