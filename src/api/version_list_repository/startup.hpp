#pragma once

// The version catalogue's part of the start: the cached lists at once, the
// network's in the background, and the wait of a page that asks too early.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace wrenfold::api::version_list_repository {

struct VersionsRepository;

// Publishes the cached version lists. Without a cache it returns at once and
// fetches them beside the start, again and again with a growing pause (2 s
// up to 5 min) until a catalogue is published. The game versions are
// published as soon as Mojang's list is read, the loader lists with the
// whole catalogue; "versions:updated" announces each.
boost::asio::awaitable<void> initialize();

// What a caller needs of the catalogue.
enum class Lists { Game, Loaders };

// How long a command waits for lists that are not in yet before it answers
// that they are still loading; the page says so and hears "versions:updated".
inline constexpr std::chrono::seconds kCatalogueWait{3};

// The published catalogue with the lists `need` names; while the start's
// fetch is still trying, asks for an attempt at once and waits for them, until
// that attempt ends and at most kCatalogueWait. Without them after that:
// "versions.loading", or "versions.loadingFailed|<cause>" with the cause's
// kind (translation keys of the page: the list is still loading and the
// launcher keeps trying). Where no start fetches one: "Version repository not
// initialized".
boost::asio::awaitable<std::shared_ptr<const VersionsRepository>> await_repository(Lists need = Lists::Game);

// The first pause between two attempts of the start's fetch (2 s unless a
// test sets another, to tell an attempt a command asked for from the next
// one of the pause).
void set_first_retry_pause(std::chrono::milliseconds pause);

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
