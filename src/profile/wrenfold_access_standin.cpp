// A stand-in for the backend account's token upkeep until it lands: the
// stored access token while it stays valid, without any refresh.

#include "profile/profiles_manager.hpp"
#include "profile/wrenfold_profile.hpp"

namespace wrenfold::profile::wrenfold_profile {

boost::asio::awaitable<std::optional<std::string>> access_token() {
    const auto profile = profiles_manager::wrenfold_profile();
    if (!profile) co_return std::nullopt;
    const auto& session = profile->session;
    if (!session.access_token || !session.access_token_expires_at) co_return std::nullopt;
    if (*session.access_token_expires_at <= DateTime::now().plus_seconds(60)) co_return std::nullopt;
    co_return session.access_token;
}

bool is_signed_in() {
    return profiles_manager::wrenfold_profile().has_value();
}

}  // namespace wrenfold::profile::wrenfold_profile
