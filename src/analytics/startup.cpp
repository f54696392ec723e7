/*
 * Both coroutines complete without doing any work once they are awaited.
 */
#include "analytics/startup.hpp"

namespace wrenfold::analytics {
boost::asio::awaitable<void> send_hardware_info() {
    co_return;
}
boost::asio::awaitable<void> connect_to_websocket() {
    co_return;
}
}  // namespace wrenfold::analytics
