#pragma once

// The Modrinth catalogue behind the provider interface.

#include "modification/provider.hpp"

namespace wrenfold::modification::modrinth::provider {

using modification::provider::ApiCategory;
using modification::provider::awaitable;
using modification::provider::DownloadedFile;
using modification::provider::DownloadRequest;
using modification::provider::RemoteVersion;
using modification::provider::SearchParams;
using modification::provider::VersionDownloadRequest;

class Modrinth final : public modification::provider::ContentProvider {
  public:
    std::string_view id() const override { return "modrinth"; }
    // The cached tags of `project_type` under the header "categories"; no request.
    awaitable<std::vector<ApiCategory>> categories(std::string project_type) const override;
    awaitable<model::ModificationPage> search(const SearchParams& params) const override;
    // The preferred file of the preferred version, then each required
    // dependency's (a dependency that cannot be had is skipped).
    awaitable<DownloadedFile> download(const DownloadRequest& request) const override;
    awaitable<DownloadedFile> download_version(const VersionDownloadRequest& request) const override;
    awaitable<std::optional<RemoteVersion>> latest_version(std::string project_id, std::string current_version_id,
                                                           std::optional<std::string> loader,
                                                           std::string game_version) const override;
};

inline const Modrinth MODRINTH;

}  // namespace wrenfold::modification::modrinth::provider
