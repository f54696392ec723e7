#pragma once

// An installation's "shaderpacks" folder: the per-kind file operations, the
// listing with its cache ".shader_cache.json", origin updates from downloads
// and the co-op inventory. Shader packs are named like resource packs
// (resourcepacks::is_resourcepack_file) and never opened: a record holds the
// file's name, size and time and what a download recorded.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installation/mods.hpp"
#include "installation/resourcepacks.hpp"

namespace wrenfold::installation::shaders {

using content_cache::ContentFileInfo;
using content_cache::ContentInventory;

inline constexpr std::string_view kCacheFileName = ".shader_cache.json";

using CachedShader = resourcepacks::CachedResourcepack;
using ShaderCache = std::map<std::string, CachedShader>;
using ShaderInfo = mods::ModInfo;

std::optional<std::filesystem::path> get_shaders_dir(std::string_view id);

// These throw wrenfold::Error: "Installation not found" or the file operation's text.
void delete_shader(std::string_view id, std::string_view file_name);
std::string toggle_shader(std::string_view id, std::string_view file_name);
void add_shader_files(std::string_view id, const std::vector<std::string>& paths);
// Do nothing for an unknown installation.
void show_shader_file(std::string_view id, std::string_view file_name);
void open_installation_shaders_dir(std::string_view id);

ShaderCache load_cache(const std::filesystem::path& shaderpacks_dir);
void save_cache(const std::filesystem::path& shaderpacks_dir, const ShaderCache& cache);

// Lists the installation's shader packs (blocking) and records the count.
std::vector<ShaderInfo> get_installation_shaders(std::string_view id);

// Records where a pack in `shaderpacks_dir` came from (blocking; failures are
// absorbed), like mods::update_mod_cache.
void update_shader_cache(const std::filesystem::path& shaderpacks_dir, std::string_view file_name,
                         const mods::ModOriginRef& origin, std::optional<std::string_view> version,
                         std::optional<std::string_view> authors);

// The enabled shader packs another player can fetch and those known only by name.
ContentInventory shader_inventory(std::string_view id);

// As mods::watch_mods_dir, sending "shaders:changed".
void watch_shaders_dir(std::string_view id, const util::window::AppHandle& app);

}  // namespace wrenfold::installation::shaders
