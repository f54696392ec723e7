#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace wrenfold::log {

// The logger of one module; its name is the module path ("api::config").
// Every logger writes to the same shared sinks.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Adds a sink to every logger, present and future (the log file, crash
// reporting, a test's recorder).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace wrenfold::log
