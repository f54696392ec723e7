#pragma once

// What the provider's lookups and downloads share about a project's files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modification/curseforge/models.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::modification::curseforge::files {

// The first release of a listing, else its first file; null when empty.
const models::CurseForgeFile* preferred_file(const std::vector<models::CurseForgeFile>& files);

// "/mods/{project}/files" with the project id as one path segment.
std::string files_path(std::string_view project_id);

// The project's page on the CurseForge site, where a file that may not be
// downloaded from elsewhere can be fetched by hand.
std::string project_page(std::string_view project_id);

// The listing at `path` with these query pairs; throws ApiError.
boost::asio::awaitable<models::CurseForgeFilesResponse> list_files(std::string path, std::string_view label,
                                                                     util::http::Pairs pairs);

}  // namespace wrenfold::modification::curseforge::files
