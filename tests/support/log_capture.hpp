#pragma once

// Test access to what the code logged: a sink on every logger for as long as
// the capture lives.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "platform/log.hpp"

namespace wrenfold::testing {

struct LogRecord {
    std::string target;
    spdlog::level::level_enum level;
    std::string message;
};

// Records every log record of every logger while it lives.
class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<Sink>()) { log::add_sink(sink_); }
    ~LogCapture() { log::remove_sink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const {
        std::lock_guard g(sink_->records_mutex);
        return sink_->records;
    }

    // Records whose message contains `text`.
    std::vector<LogRecord> matching(const std::string& text) const {
        std::vector<LogRecord> out;
        for (auto& r : records())
            if (r.message.find(text) != std::string::npos) out.push_back(r);
        return out;
    }

  private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex records_mutex;
        std::vector<LogRecord> records;

      protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard g(records_mutex);
            records.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                               std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace wrenfold::testing
