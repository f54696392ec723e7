#pragma once

// The snapshot modules' logger, one target for all of them.

#include <memory>

#include <spdlog/logger.h>

#include "platform/log.hpp"

namespace wrenfold::installation::snapshot {

// The logger of the snapshot modules.
inline const std::shared_ptr<spdlog::logger>& logger() {
    static const auto log = log::get("installation::snapshot");
    return log;
}

}  // namespace wrenfold::installation::snapshot
