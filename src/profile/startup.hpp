#pragma once

#include <boost/asio/awaitable.hpp>

// Start-up entries of the accounts, which are not part of this build yet.
namespace wrenfold::profile {

// Loads "profiles.json" on first use.
void load_profiles_config();

// Refreshes the tokens of every Microsoft account.
boost::asio::awaitable<void> refresh_microsoft_accounts();

// Binds the Microsoft sign-in loopback listener and starts its accept loop.
void start_oauth_server();

}  // namespace wrenfold::profile
