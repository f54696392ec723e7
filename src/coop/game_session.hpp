#pragma once

// What co-op play hears about the games the launcher starts.

#include <string>

#include <boost/asio/awaitable.hpp>

namespace wrenfold::coop {

// Started, never awaited, when a game process of the installation has started
// and when it has ended (or its launch was stopped). The hosted lobby is not
// part of this build yet: until it is, both are only logged.
boost::asio::awaitable<void> on_game_launched(std::string installation_id);
boost::asio::awaitable<void> on_game_exited(std::string installation_id);

}  // namespace wrenfold::coop
