/*
 * Hands out named spdlog loggers that share one distributing sink, so a sink added later also
 * reaches loggers that already exist. One mutex covers logger creation and level changes, so a new
 * logger cannot miss a level set at the same moment.
 */
#include "platform/log.hpp"

#include <atomic>
#include <mutex>
#include <string>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace wrenfold::log {

namespace {

std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sinks() {
    // Built on the first call, which the language makes thread-safe, so it is ready even during
    // static initialization.
    static auto sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sinks;
}

std::atomic<spdlog::level::level_enum> LEVEL{spdlog::level::debug};
std::mutex loggers_mutex;

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    std::lock_guard g(loggers_mutex);
    const std::string name(target);
    // Lookup and registration stay under one lock because register_logger throws if the name is
    // already taken.
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, shared_sinks());
    logger->set_level(LEVEL.load());
    // Lines reach the file as they are written, so a crash loses none.
    logger->flush_on(spdlog::level::trace);
    spdlog::register_logger(logger);
    return logger;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    shared_sinks()->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    shared_sinks()->remove_sink(sink);
}

void set_level(spdlog::level::level_enum level) {
    std::lock_guard g(loggers_mutex);
    LEVEL.store(level);
    spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
}

spdlog::level::level_enum level() {
    return LEVEL.load();
}

void flush() {
    shared_sinks()->flush();
}

}  // namespace wrenfold::log
