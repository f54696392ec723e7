#pragma once

// The backend account as co-op sees it, through a seam: the code that wires
// the modules (main::wire_modules) gives co-op the account's calls, so that
// co-op needs nothing of how accounts are kept or refreshed.

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace wrenfold::coop {

// The signed-in backend account: its id (a UUID, dashed or not) and name.
struct Account {
    std::string id;
    std::string nickname;
};

struct AccountSource {
    // A fresh access token, refreshed when needed; nothing when signed out
    // or when the session cannot be renewed.
    std::function<boost::asio::awaitable<std::optional<std::string>>()> access_token;
    // Whether an account is signed in, without looking at its tokens.
    std::function<bool()> is_signed_in;
    // The account, its session refreshed when needed.
    std::function<boost::asio::awaitable<std::optional<Account>>()> account;
    // The account as it is stored, without refreshing anything.
    std::function<std::optional<Account>()> current;
};

// Set once at start-up, before a lobby is opened; replaces any source before.
void set_account_source(AccountSource source);

// The calls of the source set; without one, co-op is signed out.
boost::asio::awaitable<std::optional<std::string>> access_token();
bool is_signed_in();
boost::asio::awaitable<std::optional<Account>> account();
std::optional<Account> current_account();

}  // namespace wrenfold::coop
