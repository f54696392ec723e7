#pragma once

// A main window that records every event, installed while it lives.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/window/window.hpp"

namespace wrenfold::testing::accounts {

class RecordingWindow final : public util::window::Window {
  public:
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard g(mutex_);
        events_.emplace_back(event, std::move(payload));
        changed_.notify_all();
    }
    void show() override {
        std::lock_guard g(mutex_);
        ++shown_;
    }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard g(mutex_);
        return events_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [e, p] : events()) out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard g(mutex_);
        events_.clear();
    }
    int shown() const {
        std::lock_guard g(mutex_);
        return shown_;
    }
    // A guard against hangs, not a measure of speed.
    bool wait_for_event(std::string_view name) {
        std::unique_lock g(mutex_);
        return changed_.wait_for(g, std::chrono::seconds(60), [&] {
            for (const auto& [e, p] : events_)
                if (e == name) return true;
            return false;
        });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> events_;
    int shown_ = 0;
};

// Installs a RecordingWindow as the main window while it lives.
class ScopedRecordingWindow {
  public:
    ScopedRecordingWindow() : window_(std::make_shared<RecordingWindow>()) { util::window::set_main_window(window_); }
    ~ScopedRecordingWindow() { util::window::set_main_window(nullptr); }
    RecordingWindow* operator->() const { return window_.get(); }
    const std::shared_ptr<RecordingWindow>& get() const { return window_; }

  private:
    std::shared_ptr<RecordingWindow> window_;
};

}  // namespace wrenfold::testing::accounts
