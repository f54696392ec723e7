#include "game/downloader/reporter.hpp"

#include <limits>

#include "platform/log.hpp"
#include "util/window/window.hpp"

namespace wrenfold::game::downloader::reporter {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr auto kThrottle = std::chrono::milliseconds(100);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

auto logger() { return log::get("game::downloader::reporter"); }

}  // namespace

void SimpleProgressReporter::set_phase(DownloadPhase new_phase, std::uint64_t max) {
    phase = new_phase;
    max_value = max;
    current_value = 0;
    current_item.reset();
    emit();
}

void SimpleProgressReporter::set_item(std::string_view item) {
    if (current_item && *current_item == item) return;
    current_item.emplace(item);
    throttled_emit();
}

void SimpleProgressReporter::progress(std::uint64_t amount) {
    current_value = saturating_add(current_value, amount);
    if (max_value != 0 && current_value > max_value) current_value = max_value;
    throttled_emit();
}

void SimpleProgressReporter::add_max(std::uint64_t amount) { max_value = saturating_add(max_value, amount); }

void SimpleProgressReporter::rewind(std::uint64_t amount) {
    current_value = amount > current_value ? 0 : current_value - amount;
    throttled_emit();
}

void SimpleProgressReporter::done() {
    util::window::with_main_window([](util::window::Window* window) {
        if (!window) {
            logger()->warn("MAIN_WINDOW not initialized; skipping downloader:progress done emit");
            return;
        }
        window->emit(kProgressEvent, "null");
    });
}

void SimpleProgressReporter::throttled_emit() {
    if (last_emit) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - *last_emit);
        if (elapsed < kThrottle) return;
    }
    emit();
}

void SimpleProgressReporter::emit() {
    last_emit = now();
    util::window::with_main_window([this](util::window::Window* window) {
        if (!window) {
            logger()->warn("MAIN_WINDOW not initialized; skipping downloader:progress emit");
            return;
        }
        try {
            window->emit(kProgressEvent, json::to_text(*this));
        } catch (const std::exception&) {
            // A page that cannot take the event misses one progress step.
        }
    });
}

}  // namespace wrenfold::game::downloader::reporter
