#pragma once

#include <boost/asio/awaitable.hpp>

// Start-up entry of the version catalogue; it has no lists to publish in this build yet.
namespace wrenfold::version_list_repository {

// Publishes the cached version lists, refreshing them in the background, or
// fetches them first when there is no cache.
boost::asio::awaitable<void> initialize();

}  // namespace wrenfold::version_list_repository
