/*
 * Stands in for the main window and keeps what it is asked to do, all of it guarded by one mutex.
 * Getters hand out copies, so a test can look through a result while other threads keep emitting.
 * The scoped type swaps a fresh recorder in when built and hands the former window back when
 * destroyed.
 */
#include "support/recording_window.hpp"

#include <algorithm>

namespace wrenfold::testing {

void RecordingWindow::emit(std::string_view event, std::string payload_json) {
    std::lock_guard g(mutex_);
    events_.emplace_back(std::string(event), std::move(payload_json));
    changed_.notify_all();
}

std::vector<RecordingWindow::Event> RecordingWindow::events() const {
    std::lock_guard g(mutex_);
    return events_;
}

std::vector<std::string> RecordingWindow::payloads(std::string_view name) const {
    std::lock_guard g(mutex_);
    std::vector<std::string> out;
    for (const auto& [event, payload] : events_)
        if (event == name) out.push_back(payload);
    return out;
}

void RecordingWindow::show() {
    std::lock_guard g(mutex_);
    // Only counted: a show request does not appear in window_actions().
    ++shown_;
}

void RecordingWindow::hide() {
    std::lock_guard g(mutex_);
    actions_.emplace_back("hide");
    changed_.notify_all();
}

void RecordingWindow::restore() {
    std::lock_guard g(mutex_);
    actions_.emplace_back("restore");
    changed_.notify_all();
}

void RecordingWindow::close() {
    std::lock_guard g(mutex_);
    actions_.emplace_back("close");
    changed_.notify_all();
}

std::vector<std::string> RecordingWindow::window_actions() const {
    std::lock_guard g(mutex_);
    return actions_;
}

std::vector<std::string> RecordingWindow::names() const {
    std::lock_guard g(mutex_);
    std::vector<std::string> out;
    for (const auto& [event, payload] : events_) out.push_back(event);
    return out;
}

int RecordingWindow::shown() const {
    std::lock_guard g(mutex_);
    return shown_;
}

// Drops the events but keeps the show count and the window actions, so a later wait_for_event
// needs a new arrival.
void RecordingWindow::clear() {
    std::lock_guard g(mutex_);
    events_.clear();
}

bool RecordingWindow::wait_for_event(std::string_view name, std::chrono::seconds bound) const {
    std::unique_lock g(mutex_);
    // The condition is tested before sleeping, so an event recorded earlier returns true at once;
    // false means the bound ran out.
    return changed_.wait_for(g, bound, [&] {
        return std::any_of(events_.begin(), events_.end(), [&](const Event& e) { return e.first == name; });
    });
}

ScopedRecordingWindow::ScopedRecordingWindow()
    : window_(std::make_shared<RecordingWindow>()), previous_(util::window::set_main_window(window_)) {}

ScopedRecordingWindow::~ScopedRecordingWindow() {
    util::window::set_main_window(std::move(previous_));
}

}  // namespace wrenfold::testing
