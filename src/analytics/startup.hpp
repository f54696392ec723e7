#pragma once

#include <boost/asio/awaitable.hpp>

// Telemetry entries, not part of this build yet.
namespace wrenfold::analytics {

// Sends the telemetry start event when the user allows it.
boost::asio::awaitable<void> send_hardware_info();

// Starts the long-lived device connection and returns at once.
boost::asio::awaitable<void> connect_to_websocket();

}  // namespace wrenfold::analytics
