#pragma once

// Keeps the tokens of Microsoft accounts usable without a new sign-in.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/sync/guarded.hpp"
#include "platform/uuid.hpp"
#include "profile/model.hpp"

namespace wrenfold::profile::token_upkeep {

// Refreshes, all at once, every Microsoft account whose Minecraft or
// Microsoft token has expired, and writes back what changed: the tokens and
// the invalid mark of the account as it is stored now, unless a newer
// sign-in or refresh has replaced its refresh token meanwhile. A refusal
// marks the account invalid; an unreachable service leaves it as it is.
// Logs only; never throws.
boost::asio::awaitable<void> refresh_microsoft_accounts(sync::Guarded<ProfilesConfiguration>& config);

// The Minecraft access token of the Microsoft account `uuid`, refreshed
// first when it has expired. Throws Error with the reason.
boost::asio::awaitable<std::string> microsoft_access_token(Uuid uuid);

// Whether the batch refresh would refresh this account now.
bool needs_refresh(const MicrosoftProfile& account, const DateTime& now);

}  // namespace wrenfold::profile::token_upkeep

namespace wrenfold::profile {
using token_upkeep::microsoft_access_token;
using token_upkeep::refresh_microsoft_accounts;
}  // namespace wrenfold::profile
