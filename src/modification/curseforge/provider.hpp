#pragma once

// The CurseForge catalogue behind the provider interface.

#include "modification/provider.hpp"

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
    awaitable<std::vector<ApiCategory>> categories(std::string project_type) const override;
    awaitable<model::ModificationPage> search(const SearchParams& params) const override;
    awaitable<DownloadedFile> download(const DownloadRequest& request) const override;
    awaitable<DownloadedFile> download_version(const VersionDownloadRequest& request) const override;
    awaitable<std::optional<RemoteVersion>> latest_version(std::string project_id, std::string current_version_id,
                                                           std::optional<std::string> loader,
                                                           std::string game_version) const override;
};

inline const CurseForge CURSEFORGE;

}  // namespace wrenfold::modification::curseforge::provider
