#pragma once

// An installation's "mods" folder: the per-kind file operations, the listing
// with its metadata cache ".mod_cache.json", origin updates from downloads,
// and the co-op inventory. Listings, caches, icons and inventories never
// fail: a failure gives an empty, shorter or absent result.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "installation/cached_mod_origin.hpp"
#include "installation/content_cache.hpp"
#include "installation/content_rows.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::download {
struct Placing;
}

namespace wrenfold::installation::mods {

using content_cache::ContentFileInfo;

inline constexpr std::string_view kCacheFileName = ".mod_cache.json";

// ---- folder and file operations -----------------------------------------------

// The installation's game directory joined with "mods"; none for an unknown id.
std::optional<std::filesystem::path> get_mods_dir(std::string_view id);
// The name ends with ".jar" or ".jar.disabled" (case-sensitive).
bool is_mod_file(std::string_view file_name);

// These throw wrenfold::Error: "Installation not found" or the file
// operation's text.
void delete_mod(std::string_view id, std::string_view file_name);
std::string toggle_mod(std::string_view id, std::string_view file_name);
void add_mod_files(std::string_view id, const std::vector<std::string>& paths);
// Do nothing for an unknown installation.
void show_mod_file(std::string_view id, std::string_view file_name);
void open_installation_mods_dir(std::string_view id);

// ---- the cache ------------------------------------------------------------------

struct CachedMod {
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
    bool is_optifine = false;

    static constexpr std::string_view json_name = "CachedMod";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using C = CachedMod;
        return std::make_tuple(
            json::field<&C::name>("name").required(), json::field<&C::version>("version").required(),
            json::field<&C::description>("description"), json::field<&C::authors>("authors"),
            json::field<&C::icon_path>("icon_path"), json::field<&C::filesize>("filesize").required(),
            json::field<&C::modified_at>("modified_at").required(), json::field<&C::icon_url>("icon_url"),
            json::field<&C::website_url>("website_url"), json::field<&C::project_id>("project_id"),
            json::field<&C::source>("source"), json::field<&C::version_id>("version_id"),
            json::field<&C::is_optifine>("is_optifine"));
    }
    friend bool operator==(const CachedMod&, const CachedMod&) = default;
};

using ModCache = std::map<std::string, CachedMod>;

// ".mod_cache.json" of a mods folder; missing or broken: empty.
ModCache load_cache(const std::filesystem::path& mods_dir);
// Writes it back (temporary file and rename, only when the bytes change);
// failures are ignored.
void save_cache(const std::filesystem::path& mods_dir, const ModCache& cache);
// The same file as the modpack planner reads it.
std::map<std::string, CachedModOrigin> read_mod_cache(const std::filesystem::path& mods_dir);

// ---- the listing ------------------------------------------------------------------

// Lists the installation's mods (blocking: run it on the blocking pool),
// reading only jars that are new or changed, and records the count.
std::vector<ModInfo> get_installation_mods(std::string_view id);
// The cached icon of one listed mod as a data URL.
std::optional<std::string> get_mod_icon(std::string_view id, std::string_view filename);
// Deletes the listed mod files and the cache; throws "Installation not found".
void clear_installation_mods(std::string_view id);
// OptiFine selected or present, or an Iris/Oculus jar in the mods folder.
bool installation_supports_shaders(std::string_view id);

// ---- origins ------------------------------------------------------------------------

// Record where files of a mods folder came from (blocking). Failures are
// absorbed. Callers that must not race other writers also hold
// CONTENT_CACHE_WRITE; this subsystem's own cache-file lock is taken here.
void update_mod_cache(const std::filesystem::path& mods_dir, std::string_view file_name, const ModOriginRef& origin,
                      std::optional<std::string_view> version, std::optional<std::string_view> authors);
void update_mod_cache_many(const std::filesystem::path& mods_dir, const std::vector<ModCacheUpdate>& updates);
// The record of a jar named `file_name` from its body as it is placed
// (ModCacheUpdate::placed): its metadata read from memory or the open file,
// its size and time from that file. Never throws but for memory.
std::shared_ptr<const CachedMod> read_placed_mod(const download::Placing& body, std::string_view file_name);

using ModOrigin = content_cache::SharedContent;
using ModInventory = content_cache::ContentInventory;

// The enabled mods split into those another player can fetch and those known
// only by name, from the cache as it stands.
ModInventory mod_inventory(std::string_view id);

// Watches the mods folder (created when missing) and sends "mods:changed"
// with the id after changes of jars in it. Throws "Installation not found",
// the folder's I/O text or the watcher's text.
void watch_mods_dir(std::string_view id, const util::window::AppHandle& app);

namespace detail {
// Test hooks of the listing: called between its two cache reads, and asked
// whether reading the folder should fail.
struct ListingHooks {
    std::function<void()> between_reads;
    std::function<bool()> fail_folder_read;
};
void set_listing_hooks(ListingHooks hooks);
}  // namespace detail

}  // namespace wrenfold::installation::mods
