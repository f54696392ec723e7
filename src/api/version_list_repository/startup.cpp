#include "api/version_list_repository/startup.hpp"

#include "api/version_list_repository/version_list_repository.hpp"

namespace wrenfold::api::version_list_repository {

boost::asio::awaitable<void> initialize() {
    co_await VersionsRepository::initialize();
}

}  // namespace wrenfold::api::version_list_repository
