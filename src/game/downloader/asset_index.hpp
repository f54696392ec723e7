#pragma once

// The asset index of a game version: its objects read token by token and
// turned into the batch's download items.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <filesystem>

#include "game/downloader/service.hpp"

namespace wrenfold::game::downloader::asset_index {

// Appends the asset object items of an asset index text to `items`, ascending
// by name, a repeated name keeping its last entry; gives the refused names
// with their reasons. Throws ClientDownloaderError for an index that is not
// JSON or has no objects. Blocking.
std::vector<std::pair<std::string, std::string>> add_asset_items(std::vector<service::DownloadData>& items,
                                                                 const std::string& index_text,
                                                                 const std::filesystem::path& target,
                                                                 bool virtual_layout, std::string_view object_base);

}  // namespace wrenfold::game::downloader::asset_index
