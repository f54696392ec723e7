#pragma once

// An installation's "shaderpacks" folder: the per-kind file operations.
// Shader packs are named like resource packs (resourcepacks::is_resourcepack_file).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installation/mods.hpp"

namespace wrenfold::installation::shaders {

std::optional<std::filesystem::path> get_shaders_dir(std::string_view id);

// These throw wrenfold::Error: "Installation not found" or the file operation's text.
void delete_shader(std::string_view id, std::string_view file_name);
std::string toggle_shader(std::string_view id, std::string_view file_name);
void add_shader_files(std::string_view id, const std::vector<std::string>& paths);
// Do nothing for an unknown installation.
void show_shader_file(std::string_view id, std::string_view file_name);
void open_installation_shaders_dir(std::string_view id);

// Records where a pack in `shaderpacks_dir` came from (blocking; failures are
// absorbed), like mods::update_mod_cache.
void update_shader_cache(const std::filesystem::path& shaderpacks_dir, std::string_view file_name,
                         const mods::ModOriginRef& origin, std::optional<std::string_view> version,
                         std::optional<std::string_view> authors);

}  // namespace wrenfold::installation::shaders
