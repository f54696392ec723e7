#pragma once

// The telemetry modules' logger, so that every line they write reads under one
// target a player can filter in the log file.

#include <memory>

#include <spdlog/logger.h>

#include "platform/log.hpp"

namespace wrenfold::analytics {

// The log target of every telemetry line.
inline const std::shared_ptr<spdlog::logger>& logger() {
    static const auto log = log::get("analytics");
    return log;
}

}  // namespace wrenfold::analytics
