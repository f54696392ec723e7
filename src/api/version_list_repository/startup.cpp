#include "api/version_list_repository/startup.hpp"

#include <atomic>

#include "api/version_list_repository/version_list_repository.hpp"

namespace wrenfold::api::version_list_repository {

namespace {

std::atomic<bool> refresh_due{false};

}  // namespace

boost::asio::awaitable<void> initialize() {
    refresh_due = co_await VersionsRepository::initialize_without_refresh();
}

void start_refresh() {
    if (refresh_due.exchange(false)) VersionsRepository::start_refresh();
}

}  // namespace wrenfold::api::version_list_repository
