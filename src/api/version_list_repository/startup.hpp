#pragma once

#include <boost/asio/awaitable.hpp>

// Start-up entry of the version catalogue.
namespace wrenfold::api::version_list_repository {

// Publishes the cached version lists, refreshing them in the background, or
// fetches them first when there is no cache; throws when neither works.
boost::asio::awaitable<void> initialize();

}  // namespace wrenfold::api::version_list_repository
