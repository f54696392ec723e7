#pragma once

// The progress reporter of a launch: a small progress state sent to the
// page as "downloader:progress", fine-grained changes at most about every
// 100 ms, phase changes and the end at once. A change held back by the
// throttle goes out when its 100 ms are over, so that the page's count is
// never older than that when a burst of changes ends (a stall, say).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "game/downloader/downloader.hpp"

namespace wrenfold::game::downloader::reporter {

inline constexpr std::string_view kProgressEvent = "downloader:progress";

// The last state sent to the page as JSON, "null" when no launch downloads:
// a page loaded again while a download stands still reads it here.
std::string last_progress();

class SimpleProgressReporter : public Reporter {
  public:
    using Clock = std::chrono::steady_clock;

    std::uint64_t max_value = 0;
    std::uint64_t current_value = 0;
    DownloadPhase phase = DownloadPhase::Verifying;
    std::optional<std::string> current_item;
    // While the bytes do not move: "waiting" (for the server) or "retrying"
    // (attempt `attempt` of `attempts` about to be made); none, and left out
    // of the state, while they do.
    std::optional<std::string> link;
    std::optional<std::uint32_t> attempt;
    std::optional<std::uint32_t> attempts;
    std::optional<Clock::time_point> last_emit;  // not serialized

    // Where the time comes from (tests step it by hand).
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Runs `f` once `delay` has passed (a runtime timer; tests fire it by hand).
    using Later = std::function<void(Clock::duration delay, std::function<void()> f)>;
    Later later = run_later;
    static void run_later(Clock::duration delay, std::function<void()> f);

    SimpleProgressReporter() = default;
    SimpleProgressReporter(const SimpleProgressReporter&) = delete;
    SimpleProgressReporter& operator=(const SimpleProgressReporter&) = delete;
    ~SimpleProgressReporter() override;

    void set_phase(DownloadPhase phase, std::uint64_t max) override;
    void set_item(std::string_view item) override;
    void progress(std::uint64_t amount) override;
    void add_max(std::uint64_t amount) override;
    void rewind(std::uint64_t amount) override;
    void done() override;
    void set_link(LinkState link, std::uint32_t attempt, std::uint32_t attempts) override;

    // Sends the state to the main window (always; the throttle is the callers').
    void emit();

    static constexpr std::string_view json_name = "SimpleProgressReporter";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using R = SimpleProgressReporter;
        return std::tuple{json::field<&R::max_value>("max_value"), json::field<&R::current_value>("current_value"),
                          json::field<&R::phase>("phase"), json::field<&R::current_item>("current_item"),
                          json::field<&R::link>("link").omit_if_absent(),
                          json::field<&R::attempt>("attempt").omit_if_absent(),
                          json::field<&R::attempts>("attempts").omit_if_absent()};
    }

  private:
    void throttled_emit();

    // The state a throttled change left to send, shared with its timer,
    // which may fire after the reporter is gone.
    struct Held {
        std::mutex mutex;
        std::optional<std::string> payload;
        bool scheduled = false;
        bool gone = false;
    };
    static void send_held(Held& held);
    std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

}  // namespace wrenfold::game::downloader::reporter
