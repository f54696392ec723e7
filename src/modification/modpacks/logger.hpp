#pragma once

// The modpack modules' logger, one target for all of them.

#include <memory>

#include <spdlog/logger.h>

#include "platform/log.hpp"

namespace wrenfold::modification::modpacks {

// The logger of the modpack modules.
inline const std::shared_ptr<spdlog::logger>& logger() {
    static const auto log = log::get("modification::modpacks");
    return log;
}

}  // namespace wrenfold::modification::modpacks
