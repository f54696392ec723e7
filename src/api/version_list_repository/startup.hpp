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

// Fetches the six upstream documents and publishes a new catalogue only when
// a list that arrived differs from the published one: a failed list is the
// published one, so a refresh without network reads nothing and publishes
// nothing. Gives whether it published. Without a published catalogue it is
// VersionsRepository::fetch_and_persist() and a publication; throws what that
// throws. VersionsRepository::start_refresh() announces only a publication.
boost::asio::awaitable<bool> refresh();

}  // namespace wrenfold::api::version_list_repository
