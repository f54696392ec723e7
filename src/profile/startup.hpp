#pragma once

#include <boost/asio/awaitable.hpp>

// The accounts' part of the process start.
namespace wrenfold::profile {

// Loads "profiles.json" (the first use of the accounts document).
void load_profiles_config();

// The start-up refresh of every Microsoft account's tokens.
boost::asio::awaitable<void> refresh_microsoft_accounts();

// Binds the Microsoft sign-in loopback listener and starts its accept loop.
void start_oauth_server();

}  // namespace wrenfold::profile
