#pragma once

// An installation's "resourcepacks" folder: the per-kind file operations,
// the listing with its cache ".resourcepack_cache.json", origin updates from
// downloads, the icon and the co-op inventory. Opening the folder is
// subsystem 5's open_installation_resourcepacks_dir. Listings, caches,
// icons and inventories never fail: a failure gives an empty, shorter or
// absent result.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "installation/content_cache.hpp"
#include "installation/mods.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::installation::resourcepacks {

using content_cache::ContentFileInfo;
using content_cache::ContentInventory;
using content_cache::SharedContent;

inline constexpr std::string_view kCacheFileName = ".resourcepack_cache.json";

std::optional<std::filesystem::path> get_resourcepacks_dir(std::string_view id);
// The name ends with ".zip" or ".zip.disabled" (case-sensitive); shader packs use it too.
bool is_resourcepack_file(std::string_view file_name);

// These throw wrenfold::Error: "Installation not found" or the file operation's text.
void delete_resourcepack(std::string_view id, std::string_view file_name);
std::string toggle_resourcepack(std::string_view id, std::string_view file_name);
void add_resourcepack_files(std::string_view id, const std::vector<std::string>& paths);
// Does nothing for an unknown installation.
void show_resourcepack_file(std::string_view id, std::string_view file_name);

// One record of a pack cache file (shader packs use it too).
struct CachedResourcepack {
    std::string name;
    std::string version;
    std::optional<std::string> description;
    std::optional<std::string> authors;
    std::optional<std::string> icon_path;
    std::uint64_t filesize = 0;
    std::uint64_t modified_at = 0;
    std::optional<std::string> icon_url;
    std::optional<std::string> website_url;
    std::optional<std::string> project_id;
    std::optional<std::string> source;
    std::optional<std::string> version_id;

    static constexpr std::string_view json_name = "CachedResourcepack";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using C = CachedResourcepack;
        return std::make_tuple(
            json::field<&C::name>("name").required(), json::field<&C::version>("version").required(),
            json::field<&C::description>("description"), json::field<&C::authors>("authors"),
            json::field<&C::icon_path>("icon_path"), json::field<&C::filesize>("filesize").required(),
            json::field<&C::modified_at>("modified_at").required(), json::field<&C::icon_url>("icon_url"),
            json::field<&C::website_url>("website_url"), json::field<&C::project_id>("project_id"),
            json::field<&C::source>("source"), json::field<&C::version_id>("version_id"));
    }
    friend bool operator==(const CachedResourcepack&, const CachedResourcepack&) = default;
};

using ResourcepackCache = std::map<std::string, CachedResourcepack>;

// One row of the listing: the mod row's keys and sources.
using ResourcepackInfo = mods::ModInfo;

// What a pack says about itself. `name` is always empty, `version` "?" and
// `authors` absent: packs carry neither.
struct PackMetadata {
    std::string name;
    std::string version = "?";
    std::optional<std::string> description;
    std::optional<std::string> authors;
    std::optional<std::string> icon_path;
    friend bool operator==(const PackMetadata&, const PackMetadata&) = default;
};

// The root "pack.mcmeta" (first 1 MiB) and whether a root "pack.png" opens;
// absent when the file is no ZIP archive or has no readable JSON "pack.mcmeta".
std::optional<PackMetadata> parse_resourcepack_zip(const std::filesystem::path& path);

ResourcepackCache load_cache(const std::filesystem::path& resourcepacks_dir);
void save_cache(const std::filesystem::path& resourcepacks_dir, const ResourcepackCache& cache);

// Lists the installation's packs (blocking), reading only new or changed
// ones, and records the count.
std::vector<ResourcepackInfo> get_installation_resourcepacks(std::string_view id);
// The cached icon of one recorded pack as a data URL (blocking).
std::optional<std::string> get_resourcepack_icon(std::string_view id, std::string_view file_name);

// Records where a pack in `resourcepacks_dir` came from (blocking; failures are
// absorbed), like mods::update_mod_cache.
void update_resourcepack_cache(const std::filesystem::path& resourcepacks_dir, std::string_view file_name,
                               const mods::ModOriginRef& origin, std::optional<std::string_view> version,
                               std::optional<std::string_view> authors);

// The enabled packs another player can fetch and those known only by name.
ContentInventory resourcepack_inventory(std::string_view id);

// As mods::watch_mods_dir, sending "resourcepacks:changed".
void watch_resourcepacks_dir(std::string_view id, const util::window::AppHandle& app);

// The listing rule of packs.
inline constexpr content_cache::ListingRule kPackRule{".zip", false};

}  // namespace wrenfold::installation::resourcepacks
