#include "api/version_list_repository/startup.hpp"

namespace wrenfold::version_list_repository {
boost::asio::awaitable<void> initialize() {
    co_return;
}
}  // namespace wrenfold::version_list_repository
