#pragma once

// The page commands of the shared HTTP client: the settings page's proxy
// check, and sharing the launcher's log through a paste service.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ipc/command.hpp"

namespace wrenfold::util::http {

// The HTTP status of one GET through the shared client as last saved (its
// proxy): the body is never read.
boost::asio::awaitable<std::uint16_t> check_proxy_connection(std::string url);

// check_proxy_connection, upload_logs_to_pastebin.
void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::util::http
