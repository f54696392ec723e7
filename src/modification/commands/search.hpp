#pragma once

// The content commands of the catalogues: the search of one content kind
// (one page, served from memory when asked before, behind the regional
// filter), a provider's categories for one content kind, and the download of a project into an installation's mods,
// resource packs or shader packs folder with its origin recorded.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modification/provider.hpp"

namespace wrenfold::modification::commands::search {

template <class T>
using awaitable = boost::asio::awaitable<T>;

struct SearchModificationsArgs {
    std::string source;
    std::string project_type;
    std::uint64_t offset = 0;
    std::uint64_t page_size = 0;
    std::optional<std::string> search_filter;
    std::optional<std::string> game_version;
    std::optional<std::string> modloader;
    std::optional<std::string> sort;
    std::vector<std::string> categories;
    std::vector<std::string> excluded_categories;
};

// One page of hits. Pages are kept unfiltered in SEARCH_CACHE; in the
// filtered region a blocked query answers an empty page without asking, and
// blocked hits are left out of every page served (the total lowered by as
// many). Throws "Unknown source: {source}" or the provider's error.
awaitable<model::ModificationPage> search_modifications(SearchModificationsArgs args);

awaitable<std::vector<provider::ApiCategory>> get_modification_categories(std::string source,
                                                                          std::string project_type);

struct DownloadModificationArgs {
    std::string source;
    std::string installation_id;
    std::string modification_id;  // also the cancellation and progress id
    std::string modification_name;
    std::optional<std::string> game_version;
    std::optional<std::string> loader;
    std::optional<std::string> icon_url;
    std::optional<std::string> website_url;
    // "resourcepacks" or "shaders"; anything else means mods.
    std::optional<std::string> content_type;
    std::optional<std::string> author;
};

// Answers the name of the file now in the content folder. Every failure of
// the provider, "cancelled" included, first sends a "done" progress event.
awaitable<std::string> download_modification(DownloadModificationArgs args);

}  // namespace wrenfold::modification::commands::search
