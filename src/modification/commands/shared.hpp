#pragma once

// What the page's content commands share: the content folder that a
// command's installation and content type name. The downloads themselves are
// the content road's (modification/content_download.hpp).

#include <filesystem>
#include <optional>
#include <string_view>

namespace wrenfold::modification::commands::shared {

// The installation's mods folder, or its "resourcepacks" / "shaderpacks"
// folder for the content types "resourcepacks" / "shaders". Throws
// "Installation not found".
std::filesystem::path get_content_dir(std::string_view installation_id, std::optional<std::string_view> content_type);

}  // namespace wrenfold::modification::commands::shared
