#include "profile/startup.hpp"

namespace wrenfold::profile {
void load_profiles_config() {}
boost::asio::awaitable<void> refresh_microsoft_accounts() {
    co_return;
}
void start_oauth_server() {}
}  // namespace wrenfold::profile
