/*
 * Forwards three start-up steps to the modules that do the work; loading touches PROFILES_CONFIG
 * and drops the result, since only the load matters.
 */
#include "profile/startup.hpp"

#include "profile/auth/oauth.hpp"
#include "profile/profiles_manager.hpp"
#include "profile/token_upkeep.hpp"

namespace wrenfold::profile {

void load_profiles_config() {
    (void)profiles_manager::PROFILES_CONFIG.get();
}

boost::asio::awaitable<void> refresh_microsoft_accounts() {
    co_await token_upkeep::refresh_microsoft_accounts(*profiles_manager::PROFILES_CONFIG);
}

void start_oauth_server() {
    auth::oauth::start_server();
}

}  // namespace wrenfold::profile
