#pragma once

// The process's logging: one named logger per module, all writing through
// the same sinks, so that the log file, crash reports and tests see one stream.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace wrenfold::log {

// The logger of one module; its name is the module path ("installation::servers_dat").
// Every logger writes to the same shared sinks, in the order records are
// logged. Until a sink is added, records go nowhere.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Adds a sink to every logger, present and future (the log file, crash
// reporting, a test's recorder).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// The most detailed level that any logger passes on, for every logger present
// and future (debug until the process logger is attached).
void set_level(spdlog::level::level_enum level);
spdlog::level::level_enum level();

// Flushes every sink.
void flush();

}  // namespace wrenfold::log
