#include "game/downloader/reporter.hpp"

#include <limits>

#include "platform/log.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"
#include "util/window/window.hpp"

namespace wrenfold::game::downloader::reporter {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr auto kThrottle = std::chrono::milliseconds(100);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

auto logger() { return log::get("game::downloader::reporter"); }

struct Last {
    std::mutex mutex;
    std::string payload = "null";
};
Last& last() {
    static Last l;
    return l;
}
void keep(std::string_view payload) {
    std::lock_guard g(last().mutex);
    last().payload = payload;
}

void send(std::string_view payload) {
    keep(payload);
    util::window::with_main_window([payload](util::window::Window* window) {
        if (!window) {
            logger()->warn("MAIN_WINDOW not initialized; skipping downloader:progress emit");
            return;
        }
        try {
            window->emit(kProgressEvent, std::string(payload));
        } catch (const std::exception&) {
            // A page that cannot take the event misses one progress step.
        }
    });
}

boost::asio::awaitable<void> after(SimpleProgressReporter::Clock::duration delay, std::function<void()> f) {
    co_await runtime::sleep_for(delay);
    f();
}

}  // namespace

std::string last_progress() {
    std::lock_guard g(last().mutex);
    return last().payload;
}

void SimpleProgressReporter::run_later(Clock::duration delay, std::function<void()> f) {
    runtime::spawn(after(delay, std::move(f))).detach("game::downloader", "Progress flush failed: {}");
}

SimpleProgressReporter::~SimpleProgressReporter() {
    std::lock_guard g(held_->mutex);
    held_->gone = true;
    held_->payload.reset();
}

void SimpleProgressReporter::send_held(Held& held) {
    std::lock_guard g(held.mutex);
    held.scheduled = false;
    if (held.payload && !held.gone) send(*held.payload);
    held.payload.reset();
}

void SimpleProgressReporter::set_phase(DownloadPhase new_phase, std::uint64_t max) {
    phase = new_phase;
    max_value = max;
    current_value = 0;
    current_item.reset();
    link.reset();
    attempt.reset();
    attempts.reset();
    emit();
}

void SimpleProgressReporter::set_link(LinkState state, std::uint32_t next, std::uint32_t of) {
    std::optional<std::string> word;
    std::optional<std::uint32_t> at, out_of;
    if (state == LinkState::Waiting) word = "waiting";
    if (state == LinkState::Retrying) {
        word = "retrying";
        at = next;
        out_of = of;
    }
    if (word == link && at == attempt && out_of == attempts) return;
    link = std::move(word);
    attempt = at;
    attempts = out_of;
    // A change of what holds the download is told at once, not after the throttle.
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
    std::lock_guard g(held_->mutex);
    held_->payload.reset();
    keep("null");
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
        const auto elapsed = now() - *last_emit;
        if (elapsed < kThrottle) {
            bool schedule = false;
            {
                std::lock_guard g(held_->mutex);
                held_->payload = json::to_text(*this);
                schedule = !std::exchange(held_->scheduled, true);
            }
            if (schedule) later(kThrottle - elapsed, [held = held_] { send_held(*held); });
            return;
        }
    }
    emit();
}

void SimpleProgressReporter::emit() {
    last_emit = now();
    // Under the held state's lock: a held change sent meanwhile never
    // follows this newer one.
    std::lock_guard g(held_->mutex);
    held_->payload.reset();
    send(json::to_text(*this));
}

}  // namespace wrenfold::game::downloader::reporter
