// The device connection loop: one session after another while telemetry is
// allowed, with a growing pause between them.

#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "analytics/log.hpp"
#include "config/origins.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"

namespace wrenfold::analytics {

namespace {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Nothing in here catches, so an exception from a session ends the loop for good and goes to the
// detached task.
awaitable<void> connection_loop() {
    std::chrono::milliseconds delay = kFirstDelay;
    // The setting is read only between sessions: switching telemetry off doesn't cut a running
    // session, and the loop notices after that session and its pause.
    while (AnalyticsManager::is_enabled()) {
        const auto started = std::chrono::steady_clock::now();
        const auto outcome = co_await AnalyticsManager::run_websocket_session();
        if (outcome)
            logger()->warn("analytics: {}", *outcome);
        else
            logger()->info("analytics: websocket closed by server");
        delay = next_delay(delay, std::chrono::steady_clock::now() - started);
        // The jitter is added to this pause alone and not stored in delay, so it never feeds into
        // the next doubling.
        co_await runtime::sleep_for(delay + jitter(std::chrono::system_clock::now()));
    }
    logger()->info("analytics: telemetry is off, the device connection ends");
}

}  // namespace

std::chrono::milliseconds next_delay(std::chrono::milliseconds delay, std::chrono::steady_clock::duration session) {
    return util::http::ReconnectBackoff{kFirstDelay, kMaxDelay, kLongSession}.next(delay, session);
}

std::string silence_text(std::chrono::milliseconds limit) {
    // The cast drops fractions: 1500 ms reads as "1s", and the default limit as "90s".
    return fmt::format("websocket silent for {}s, reconnecting",
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

void AnalyticsManager::connect_to_websocket() {
    // Checked once before the loop starts, since without a host each session would fail and be
    // retried.
    if (!config::origins::get("backend")) {
        logger()->info("analytics: no backend host in this build, the device connection is not made");
        return;
    }
    runtime::spawn(connection_loop()).detach("analytics", "analytics: device connection loop failed: {}");
}

}  // namespace wrenfold::analytics
