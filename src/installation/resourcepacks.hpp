#pragma once

// An installation's "resourcepacks" folder: the per-kind file operations.
// Opening the folder is subsystem 5's open_installation_resourcepacks_dir.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installation/mods.hpp"

namespace wrenfold::installation::resourcepacks {

std::optional<std::filesystem::path> get_resourcepacks_dir(std::string_view id);
// The name ends with ".zip" or ".zip.disabled" (case-sensitive); shader packs use it too.
bool is_resourcepack_file(std::string_view file_name);

// These throw wrenfold::Error: "Installation not found" or the file operation's text.
void delete_resourcepack(std::string_view id, std::string_view file_name);
std::string toggle_resourcepack(std::string_view id, std::string_view file_name);
void add_resourcepack_files(std::string_view id, const std::vector<std::string>& paths);
// Does nothing for an unknown installation.
void show_resourcepack_file(std::string_view id, std::string_view file_name);

// Records where a pack in `resourcepacks_dir` came from (blocking; failures are
// absorbed), like mods::update_mod_cache.
void update_resourcepack_cache(const std::filesystem::path& resourcepacks_dir, std::string_view file_name,
                               const mods::ModOriginRef& origin, std::optional<std::string_view> version,
                               std::optional<std::string_view> authors);

}  // namespace wrenfold::installation::resourcepacks
