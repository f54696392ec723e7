#pragma once

// The accounts' part of the process start: their document, the refresh of
// their tokens and the sign-in listener.

#include <boost/asio/awaitable.hpp>

namespace wrenfold::profile {

// Loads "profiles.json" (the first use of the accounts document).
void load_profiles_config();

// The start-up refresh of every Microsoft account's tokens.
boost::asio::awaitable<void> refresh_microsoft_accounts();

// Binds the Microsoft sign-in loopback listener and starts its accept loop.
void start_oauth_server();

}  // namespace wrenfold::profile
