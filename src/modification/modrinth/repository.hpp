#pragma once

// The process-wide Modrinth state (the category and loader tags, fetched once
// at first use) and the one way requests to the Modrinth API are made.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modification/model.hpp"
#include "modification/modrinth/categories.hpp"
#include "modification/modrinth/models.hpp"
#include "platform/runtime/async_once_cell.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::modification::modrinth::repository {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// The setting `modrinth_base_url` without trailing "/", or the public API
// (origin "modrinth_api" with "/v2") when it is unset or empty.
std::string get_modrinth_base_url();
// The setting `modrinth_api_key`; an empty key counts as none.
std::optional<std::string> get_modrinth_api_key();

// A GET to the Modrinth API: two attempts one second apart, the key (when
// set) as the bare "Authorization" header, a credential left out with one
// warning over plain http to another host.
util::http::ApiRequest modrinth_request(std::string url);

// Reads the answer at `url` as T; throws ApiError.
template <class T>
awaitable<T> modrinth_get_json(std::string url) {
    return modrinth_request(std::move(url)).json<T>();
}

// The version numbers of the Modrinth versions `ids`, by id, asked for a
// hundred at a time; an id Modrinth does not know is left out. Throws
// ApiError.
awaitable<std::map<std::string, std::string>> version_numbers(std::vector<std::string> ids);

// What a search asks of Modrinth, the loader already among the categories.
struct SearchQuery {
    std::string project_type;
    std::optional<std::string> query;
    std::uint64_t offset = 0;
    std::uint64_t page_size = 0;
    std::optional<std::string> game_version;
    // Texts each hit must carry; "!" in front excludes one.
    std::vector<std::string> categories;
    std::optional<std::string> sort;
};

// The facet text of a search: one group for the project type, one per
// category (lower-cased), one shared group for the comma-separated game
// versions. Every value is a JSON string.
std::string search_facets(const SearchQuery& query);

class ModrinthRepository {
  public:
    // The category tags as the API listed them, then one entry per loader and
    // supported project type (header "loader").
    std::vector<categories::ModrinthCategory> categories;

    // Fetches the tags (a failed request adds nothing) and writes them to
    // "modrinth-categories.json" in the launcher folder. Throws only for the
    // file.
    static awaitable<ModrinthRepository> make();

    // The search, with `loader` (lower-case) appended to the categories.
    awaitable<model::ModificationPage> get_modifications(SearchQuery query, std::optional<std::string> loader) const;
    awaitable<models::ModrinthProjects> get_raw_modifications(const SearchQuery& query) const;

    // A project's versions for a loader and game version, in the answer's
    // order. These two need no tags: a caller that has no repository yet
    // (a pack's install) asks without building one.
    static awaitable<std::vector<models::ModrinthProjectVersion>> get_mod_versions(
        std::string project_id, std::optional<std::string> loader, std::optional<std::string> game_version);
    static awaitable<models::ModrinthProjectVersion> get_version(std::string version_id);
};

using ModrinthRepositoryCell = runtime::AsyncOnceCell<ModrinthRepository>;
// Never null; the repository lives until the process ends.
using ModrinthRepositoryRef = const ModrinthRepository*;

// Set once by the first construction that completes; never replaced.
inline ModrinthRepositoryCell MODRINTH_REPOSITORY;

// The process's repository, built at first use; concurrent first callers
// share one construction. Throws "Failed to initialize Modrinth: {}".
awaitable<ModrinthRepositoryRef> get_or_init_modrinth();
// The same over another cell (tests).
awaitable<ModrinthRepositoryRef> get_or_init_modrinth(ModrinthRepositoryCell& cell);

}  // namespace wrenfold::modification::modrinth::repository
