#pragma once

// Telemetry, while the user allows it (`enable_telemetry`) and the build
// names a backend: one start event with the hardware report per launcher
// start, and the device connection kept open to the backend. Both run in
// the background and only ever log.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/http/reconnect.hpp"

namespace wrenfold::analytics {

// "beta" for the beta update channel of the network settings, else "stable".
std::string_view update_channel();

class AnalyticsManager {
  public:
    // The setting `enable_telemetry`.
    static bool is_enabled();

    // Sends the start event once; logs every outcome and never fails. Marks
    // the start-up phase "hardware_info_sent" on every path.
    static boost::asio::awaitable<void> send_hardware_info();

    // Starts the device connection loop as a detached task and returns at
    // once; the loop ends when it finds telemetry switched off.
    static void connect_to_websocket();

    // One device session, from the upgrade request to its end: nothing when
    // the server closed the connection, else the error text.
    static boost::asio::awaitable<std::optional<std::string>> run_websocket_session();
};

// The start event's endpoint and the device connection's path on the
// backend origin.
inline constexpr std::string_view kEventPath = "/api/v1/core/public/analytics/event";
inline constexpr std::string_view kDevicePath = "/api/v1/core/connect";
inline constexpr std::string_view kDeviceHeader = "X-Launcher-HWID";

// The device connection's pacing.
inline constexpr std::chrono::seconds kSilenceLimit{90};
inline constexpr std::chrono::seconds kFirstDelay{1};
inline constexpr std::chrono::seconds kMaxDelay{60};
// A session longer than this puts the delay back to kFirstDelay.
inline constexpr std::chrono::seconds kLongSession{60};

// The delay before the next session: doubled (at most kMaxDelay) after a
// session of at most kLongSession, kFirstDelay after a longer one.
std::chrono::milliseconds next_delay(std::chrono::milliseconds delay, std::chrono::steady_clock::duration session);

using util::http::jitter;

// "websocket silent for <whole seconds>s, reconnecting".
std::string silence_text(std::chrono::milliseconds limit);

// Tests: the silence limit of the sessions from now on (kSilenceLimit by default).
void replace_silence_limit(std::chrono::milliseconds limit);

}  // namespace wrenfold::analytics
