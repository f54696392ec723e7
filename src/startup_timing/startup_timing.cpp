/*
 * Collects start-up marks in one process-wide recorder and turns them into named millisecond spans
 * for the log or a caller. init() fixes the instant from which mark() measures, so it has to run
 * before the first mark that is to be kept. The raw marks stay in nanoseconds and in recording
 * order; sorting, naming and rounding are done afresh on each timeline() call.
 */
#include "startup_timing/startup_timing.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/sync/once_cell.hpp"

namespace wrenfold::startup_timing {

namespace {

// Indexed by the numeric value of Milestone, so the order must follow the enum: BuilderStart = 2
// reads "builder_start".
constexpr std::array<std::string_view, kMilestoneCount> kNames{
    "sentry_init",
    "profiles_config_loaded",
    "builder_start",
    "setup_hook_done",
    "versions_repo_fetched",
    "versions_repo_persisted",
    "versions_repo_published",
    "installations_loaded",
    "hardware_info_sent",
    "websocket_connected",
    "oauth_server_bound",
    "icons_loaded",
    "msa_refreshed",
    "window_ready",
    "launcher_start_emitted",
};

sync::OnceCell<Recorder> RECORDER;

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string_view name(Milestone m) {
    const auto i = static_cast<std::size_t>(m);
    return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

void Recorder::record(Milestone m, std::chrono::nanoseconds elapsed) {
    std::lock_guard g(mutex_);
    marks_.emplace_back(m, elapsed);
}

std::vector<TimingSpan> Recorder::timeline() const {
    std::vector<std::pair<Milestone, std::chrono::nanoseconds>> marks;
    {
        // Copying under the lock keeps the sorting and string building below from holding up
        // mark().
        std::lock_guard g(mutex_);
        marks = marks_;
    }
    // Threads may read the clock in one order and take the lock in another, so recording order
    // need not be time order.
    std::stable_sort(marks.begin(), marks.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<TimingSpan> out;
    out.reserve(marks.size());
    std::chrono::nanoseconds previous{0};
    for (const auto& [m, elapsed] : marks) {
        // The gap is taken in nanoseconds and then rounded down: marks at 1.6 ms and 3.4 ms give
        // at_ms 1 and 3, but since_previous_ms 1.
        const auto since = elapsed > previous ? elapsed - previous : std::chrono::nanoseconds{0};
        out.push_back({std::string(name(m)), elapsed.count() > 0 ? whole_ms(elapsed) : 0, whole_ms(since)});
        previous = elapsed;
    }
    return out;
}

void init() {
    RECORDER.set(Recorder::Clock::now());
}

bool is_initialized() {
    return RECORDER.get() != nullptr;
}

void mark(Milestone m) {
    auto* recorder = RECORDER.get();
    if (!recorder) return;
    recorder->mark(m);
}

std::vector<TimingSpan> timeline() {
    const auto* recorder = RECORDER.get();
    return recorder ? recorder->timeline() : std::vector<TimingSpan>{};
}

std::string format_line(const TimingSpan& span) {
    return fmt::format("startup: {:<24} {:>6} ms (+{} ms)", span.name, span.at_ms, span.since_previous_ms);
}

void log_timeline() {
    const auto log = log::get("Wrenfold::startup_timing");
    for (const auto& span : timeline()) {
        if (!log->should_log(spdlog::level::info)) break;
        log->info("{}", format_line(span));
    }
}

}  // namespace wrenfold::startup_timing
