#pragma once

#include <filesystem>
#include <string_view>

namespace wrenfold::installation::content_cache {

// Opens the folder that holds `folder` / `file_name` in the file manager
// when that file exists; does nothing otherwise. Failures are ignored.
void show_content_file(const std::filesystem::path& folder, std::string_view file_name);

}  // namespace wrenfold::installation::content_cache
