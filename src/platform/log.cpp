#include "platform/log.hpp"

#include <mutex>
#include <string>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace wrenfold::log {

namespace {

std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sinks() {
    static auto sinks = [] {
        auto d = std::make_shared<spdlog::sinks::dist_sink_mt>();
        d->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
        return d;
    }();
    return sinks;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    static std::mutex mutex;
    std::lock_guard g(mutex);
    const std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, shared_sinks());
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
    return logger;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    shared_sinks()->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    shared_sinks()->remove_sink(sink);
}

}  // namespace wrenfold::log
