// Stand-in for device_session.cpp while this tree has no WebSocket client
// implementation: every session fails at once. CMakeLists.txt builds one of
// the two.

#include <atomic>

#include "analytics/analytics.hpp"

namespace wrenfold::analytics {

namespace {
std::atomic<std::chrono::milliseconds::rep> silence_limit_ms{
    std::chrono::milliseconds(kSilenceLimit).count()};
}

void replace_silence_limit(std::chrono::milliseconds limit) {
    silence_limit_ms = limit.count();
}

boost::asio::awaitable<std::optional<std::string>> AnalyticsManager::run_websocket_session() {
    co_return std::string("websocket connect failed: the WebSocket client is not in this build yet");
}

}  // namespace wrenfold::analytics
