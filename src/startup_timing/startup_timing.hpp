#pragma once

// The start-up timeline: fixed milestones marked as start-up passes them,
// written to the log once at the end of start-up and answered on request.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/json/codec.hpp"

namespace wrenfold::startup_timing {

enum class Milestone : std::uint8_t {
    SentryInit = 0,
    ProfilesConfigLoaded = 1,
    BuilderStart = 2,
    SetupHookDone = 3,
    VersionsRepoFetched = 4,
    VersionsRepoPersisted = 5,
    VersionsRepoPublished = 6,
    InstallationsLoaded = 7,
    HardwareInfoSent = 8,
    WebsocketConnected = 9,
    OauthServerBound = 10,
    IconsLoaded = 11,
    MsaRefreshed = 12,
    WindowReady = 13,
    LauncherStartEmitted = 14,
};

inline constexpr std::size_t kMilestoneCount = 15;

// The fixed name shown in the log and to the user interface ("sentry_init").
std::string_view name(Milestone m);

// One entry of the timeline as handed out.
struct TimingSpan {
    std::string name;
    std::uint64_t at_ms = 0;              // whole ms from the start instant to the mark
    std::uint64_t since_previous_ms = 0;  // whole ms from the previous entry
    static constexpr std::string_view json_name = "TimingSpan";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&TimingSpan::name>("name"), json::field<&TimingSpan::at_ms>("at_ms"),
                          json::field<&TimingSpan::since_previous_ms>("since_previous_ms")};
    }
    bool operator==(const TimingSpan&) const = default;
};

// Marks with their elapsed time since one start instant. Thread-safe; mark()
// does one clock read, one lock and one append.
class Recorder {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Recorder(Clock::time_point start = Clock::now()) : start_(start) {}

    void mark(Milestone m) { record(m, Clock::now() - start_); }
    // Records a mark at a given elapsed time (mark() and tests use it).
    void record(Milestone m, std::chrono::nanoseconds elapsed);

    // The marks sorted by elapsed time; equal times keep their recording order.
    std::vector<TimingSpan> timeline() const;

    Clock::time_point start() const { return start_; }

  private:
    Clock::time_point start_;
    mutable std::mutex mutex_;
    std::vector<std::pair<Milestone, std::chrono::nanoseconds>> marks_;
};

// The process-wide recorder. The first init() sets the start instant; later
// calls change nothing.
void init();
bool is_initialized();

// Records `m` on the process-wide recorder; dropped before init(). Never fails.
void mark(Milestone m);

// The process-wide timeline; empty before init(). The answer of the
// `startup_timeline` command (as a JSON array of TimingSpan).
std::vector<TimingSpan> timeline();

// "startup: <name padded to 24> <at_ms right-aligned in 6> ms (+<since> ms)"
std::string format_line(const TimingSpan& span);

// Writes the process-wide timeline at info level under the target
// "Wrenfold::startup_timing", one record per entry.
void log_timeline();

}  // namespace wrenfold::startup_timing
