#pragma once

// The CurseForge catalogue behind the provider interface, and the
// process-wide category list it filters by.

#include <optional>
#include <string_view>
#include <vector>

#include "modification/curseforge/categories.hpp"
#include "modification/provider.hpp"
#include "platform/runtime/async_once_cell.hpp"

namespace wrenfold::modification::curseforge::provider {

using modification::provider::ApiCategory;
using modification::provider::awaitable;
using modification::provider::DownloadedFile;
using modification::provider::DownloadRequest;
using modification::provider::RemoteVersion;
using modification::provider::SearchParams;
using modification::provider::VersionDownloadRequest;

class CurseForge final : public modification::provider::ContentProvider {
  public:
    std::string_view id() const override { return "curseforge"; }
    // The top-level categories of the project type's class.
    awaitable<std::vector<ApiCategory>> categories(std::string project_type) const override;
    // Categories are matched by slug within the class; a failed category
    // fetch is logged and the search goes out unfiltered.
    awaitable<model::ModificationPage> search(const SearchParams& params) const override;
    // The first release of the listing (else its first file), then each
    // required dependency's; a file CurseForge withholds fails with
    // "CURSEFORGE_RESTRICTED:" and the project's page.
    awaitable<DownloadedFile> download(const DownloadRequest& request) const override;
    awaitable<DownloadedFile> download_version(const VersionDownloadRequest& request) const override;
    // Nothing for a project the key may not see (403); any other failed
    // lookup throws its ApiError, so that no failure reads as "up to date".
    awaitable<std::optional<RemoteVersion>> latest_version(std::string project_id, std::string current_version_id,
                                                           std::optional<std::string> loader,
                                                           std::string game_version) const override;
};

inline const CurseForge CURSEFORGE;

// CurseForge's number of a loader ("forge" 1, "fabric" 4, "quilt" 5,
// "neoforge" 6, any case); nothing for another or no loader.
std::optional<std::string_view> curseforge_loader_type(std::optional<std::string_view> loader);

using CategoriesCell = runtime::AsyncOnceCell<std::vector<categories::CurseForgeCategory>>;
// Never null; the list lives until the process ends.
using CategoriesRef = const std::vector<categories::CurseForgeCategory>*;

// Filled by the first fetch that succeeds; never replaced.
inline CategoriesCell CURSEFORGE_CATEGORIES;

// The game's categories in the answer's order, fetched at first use; a failed
// fetch throws the request's display text and leaves the cell empty.
awaitable<CategoriesRef> get_or_init_curseforge_categories();
// The same over another cell (tests).
awaitable<CategoriesRef> get_or_init_curseforge_categories(CategoriesCell& cell);

}  // namespace wrenfold::modification::curseforge::provider
