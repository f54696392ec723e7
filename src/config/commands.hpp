#pragma once

// The settings' page commands: reading and replacing the settings document,
// and the check of a proxy the player typed.

#include <boost/asio/awaitable.hpp>

#include "config/common_config.hpp"
#include "ipc/command.hpp"

namespace wrenfold::config {

// A deep copy of the settings.
boost::asio::awaitable<common_config::CommonConfiguration> get_common_config();

// Replaces the settings (keeping the live window geometry), saves them, and
// applies the two settings that need live objects: Discord presence and the
// shared HTTP client.
boost::asio::awaitable<void> save_common_config(common_config::CommonConfiguration config);

// The HTTP status of one GET through the shared client (its proxy).
boost::asio::awaitable<std::uint16_t> check_proxy_connection(std::string url);

// The settings, storage and cache commands.
void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::config
