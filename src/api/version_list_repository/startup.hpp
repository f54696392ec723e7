#pragma once

#include <boost/asio/awaitable.hpp>

// Start-up entry of the version catalogue.
namespace wrenfold::api::version_list_repository {

// Publishes the cached version lists, or fetches them first when there is no
// cache; throws when neither works.
boost::asio::awaitable<void> initialize();
// Refreshes cached lists in the background, when initialize() published a
// cache. The start calls it once the launcher is announced: six requests and
// the TLS set-up would otherwise compete with the rest of the start.
void start_refresh();

}  // namespace wrenfold::api::version_list_repository
