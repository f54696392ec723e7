#pragma once

// The installation modules' logger, one target for all of them.

#include <memory>

#include <spdlog/logger.h>

#include "platform/log.hpp"

namespace wrenfold::installation {

// The logger of the installation modules.
inline const std::shared_ptr<spdlog::logger>& logger() {
    static const auto log = log::get("installation");
    return log;
}

}  // namespace wrenfold::installation
