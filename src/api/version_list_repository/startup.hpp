#pragma once

// The version catalogue's part of the start: the cached lists at once, the
// network's in the background, and the wait of a page that asks too early.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace wrenfold::api::version_list_repository {

struct VersionsRepository;

// Publishes the cached version lists. Without a cache it returns at once and
// fetches them beside the start, again and again with a growing pause (2 s
// up to 5 min) until a catalogue is published, which "versions:updated"
// announces.
boost::asio::awaitable<void> initialize();

// The published catalogue; while the start's fetch is still trying, asks for
// an attempt at once and waits for it (its requests' own deadlines bound
// it). Without a catalogue after that: "versions.loading", or
// "versions.loadingFailed|<cause>" with the cause's kind (translation keys
// of the page: the list is still loading and the launcher keeps trying).
// Where no start fetches one: "Version repository not initialized".
boost::asio::awaitable<std::shared_ptr<const VersionsRepository>> await_repository();

// What require_repository() throws without a catalogue: as await_repository()
// without the wait, asking for an attempt at once.
[[noreturn]] void catalogue_missing();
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
