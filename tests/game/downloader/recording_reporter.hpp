#pragma once

// A reporter that writes down every call, for tests of the download code.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "game/downloader/downloader.hpp"

namespace wrenfold::game::downloader::testing {

class RecordingReporter : public Reporter {
  public:
    struct Log {
        std::mutex mutex;
        std::vector<std::string> calls;
    };

    explicit RecordingReporter(std::shared_ptr<Log> log) : log_(std::move(log)) {}

    void set_phase(DownloadPhase phase, std::uint64_t max) override {
        add(fmt::format("phase {} {}", json::enum_name(phase), max));
    }
    void set_item(std::string_view item) override { add(fmt::format("item {}", item)); }
    void progress(std::uint64_t amount) override { add(fmt::format("progress {}", amount)); }
    void add_max(std::uint64_t amount) override { add(fmt::format("add_max {}", amount)); }
    void rewind(std::uint64_t amount) override { add(fmt::format("rewind {}", amount)); }
    void done() override { add("done"); }
    void set_link(LinkState link, std::uint32_t attempt, std::uint32_t attempts) override {
        add(link == LinkState::Moving    ? std::string("link moving")
            : link == LinkState::Waiting ? std::string("link waiting")
                                         : fmt::format("link retrying {} of {}", attempt, attempts));
    }

  private:
    void add(std::string call) {
        std::lock_guard g(log_->mutex);
        log_->calls.push_back(std::move(call));
    }
    std::shared_ptr<Log> log_;
};

struct Recorded {
    std::shared_ptr<RecordingReporter::Log> log = std::make_shared<RecordingReporter::Log>();
    SharedReporter reporter = make_reporter<RecordingReporter>(log);

    std::vector<std::string> calls() const {
        std::lock_guard g(log->mutex);
        return log->calls;
    }
    // The calls that start with `prefix`.
    std::vector<std::string> calls(std::string_view prefix) const {
        std::vector<std::string> out;
        for (auto& c : calls())
            if (c.starts_with(prefix)) out.push_back(c);
        return out;
    }
    // The sum of the amounts of calls named `name`.
    std::uint64_t total(std::string_view name) const {
        std::uint64_t sum = 0;
        for (auto& c : calls(std::string(name) + " ")) sum += std::stoull(c.substr(name.size() + 1));
        return sum;
    }
};

}  // namespace wrenfold::game::downloader::testing
