#pragma once

// A main window for tests that records every event sent to it, from any
// thread, and the scoped install that makes it MAIN_WINDOW.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/window/window.hpp"

namespace wrenfold::testing {

class RecordingWindow final : public util::window::Window {
  public:
    using Event = std::pair<std::string, std::string>;  // name, payload JSON

    void emit(std::string_view event, std::string payload_json) override;
    void show() override;
    void hide() override;
    void restore() override;
    void close() override;

    // Every event so far, in the order they arrived.
    std::vector<Event> events() const;
    // The payloads of the events named `name`, in order.
    std::vector<std::string> payloads(std::string_view name) const;
    // The names of every event so far, in order.
    std::vector<std::string> names() const;
    // How often the window was asked to show itself.
    int shown() const;
    // The hide, restore and close requests in order ("hide", "restore", "close").
    std::vector<std::string> window_actions() const;
    void clear();

    // Waits until an event named `name` has arrived. The bound guards against
    // hangs; it is not a measure of speed.
    bool wait_for_event(std::string_view name, std::chrono::seconds bound = std::chrono::seconds(60)) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    int shown_ = 0;
    std::vector<std::string> actions_;
};

// Installs a fresh RecordingWindow as MAIN_WINDOW for its scope and puts the
// previous window back at the end.
class ScopedRecordingWindow {
  public:
    ScopedRecordingWindow();
    ~ScopedRecordingWindow();
    ScopedRecordingWindow(const ScopedRecordingWindow&) = delete;
    ScopedRecordingWindow& operator=(const ScopedRecordingWindow&) = delete;

    RecordingWindow& operator*() const { return *window_; }
    RecordingWindow* operator->() const { return window_.get(); }

  private:
    std::shared_ptr<RecordingWindow> window_;
    std::shared_ptr<util::window::Window> previous_;
};

}  // namespace wrenfold::testing
