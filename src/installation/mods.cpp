/*
 * Ties the shared content_cache routines to the "mods" folder by supplying the folder name, the
 * jar rule and the way a jar becomes a CachedMod. Listings, origin updates and placed downloads
 * build their records through entry_of, so a jar gets the same name and version whichever path
 * reads it first. The records live in a cache file inside the folder; icon lookups and the
 * inventory take their data from it without parsing jar metadata, so they reflect the last saved
 * state. Deleting, toggling and adding first resolve the id to its folder, then hand the work on.
 */
#include "installation/mods.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "installation/content_listing.hpp"
#include "installation/mod_metadata.hpp"
#include "installation/registry.hpp"
#include "installation/resource_store/placement.hpp"
#include "platform/download/destination.hpp"
#include "platform/error.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/text.hpp"
#include "platform/unicode/unicode.hpp"
#include "platform/zip/reader.hpp"

namespace wrenfold::installation::mods {

namespace fs = std::filesystem;

namespace {

// Shared by the listing, the clearing and the inventory, so that they agree on which files are
// mods.
constexpr content_cache::ListingRule kRule{".jar", true};

fs::path cache_path(const fs::path& mods_dir) { return mods_dir / std::string(kCacheFileName); }

using content_cache::detail::folder_exists;

sync::Guarded<detail::ListingHooks> hooks;

// Returns a copy, so a listing keeps the hooks it started with even if set_listing_hooks replaces
// them meanwhile.
detail::ListingHooks current_hooks() {
    return hooks.copy();
}

// The entry a jar's own metadata gives, without an origin.
CachedMod entry_of(std::optional<mod_metadata::ModMetadata> meta, std::string_view file_name) {
    CachedMod e;
    if (!meta) {
        e.name = content_cache::file_stem(file_name, ".jar");
        e.version.assign(1, '?');  // not = "?": GCC 12 takes that for an overlapping copy
        return e;
    }
    // Only an empty name falls back to the file name; an empty version is kept as it is. The size
    // and time stay 0 here, and read_placed_mod sets them from the open file.
    e.name = meta->name.empty() ? content_cache::file_stem(file_name, ".jar") : meta->name;
    e.version = std::move(meta->version);
    e.description = std::move(meta->description);
    e.authors = std::move(meta->authors);
    e.icon_path = std::move(meta->icon_path);
    e.is_optifine = meta->is_optifine;
    return e;
}

CachedMod entry_from_jar(const fs::path& path, std::string_view file_name) {
    return entry_of(mod_metadata::parse_mod_jar(path), file_name);
}

content_cache::ListingKind<CachedMod> listing_kind() {
    const auto hooks = current_hooks();
    content_cache::ListingKind<CachedMod> kind;
    kind.cache_file_name = kCacheFileName;
    kind.rule = kRule;
    kind.count_kind = "mods";
    kind.build = [](const ContentFileInfo& file, const CachedMod* old) {
        CachedMod e = entry_from_jar(file.path, file.file_name);
        if (old) content_cache::copy_origin(e, *old);  // a changed file keeps its origin
        return e;
    };
    // A cached placeholder version is read again: the jar may say more now.
    kind.reusable = [](const CachedMod& e) { return !mod_metadata::is_placeholder(e.version); };
    // OptiFine jars fail this test; installation_supports_shaders finds them by its own scan of
    // the folder.
    kind.shown = [](const CachedMod& e) { return !e.is_optifine; };
    kind.between_reads = hooks.between_reads;
    kind.fail_folder_read = hooks.fail_folder_read;
    return kind;
}

// The leading run of ASCII letters and digits.
std::string_view alnum_prefix(std::string_view s) {
    std::size_t n = 0;
    // Explicit ranges keep the test independent of the locale and well defined for negative char
    // values, which bytes of non-ASCII names can be. "iris-fabric" gives "iris", while "irisextra"
    // stays whole and "-iris" gives an empty run.
    while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || (s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= '0' && s[n] <= '9')))
        ++n;
    return s.substr(0, n);
}

}  // namespace

// ---- folder and file operations -----------------------------------------------

std::optional<fs::path> get_mods_dir(std::string_view id) {
    return content_cache::content_folder(id, "mods");
}

bool is_mod_file(std::string_view file_name) {
    return file_name.ends_with(".jar") || file_name.ends_with(".jar.disabled");
}

void delete_mod(std::string_view id, std::string_view file_name) {
    content_cache::delete_content_file(content_cache::require_content_folder(id, "mods"), file_name);
}

std::string toggle_mod(std::string_view id, std::string_view file_name) {
    return content_cache::toggle_content_file(content_cache::require_content_folder(id, "mods"), file_name);
}

void add_mod_files(std::string_view id, const std::vector<std::string>& paths) {
    content_cache::add_content_files(content_cache::require_content_folder(id, "mods"), paths);
}

void show_mod_file(std::string_view id, std::string_view file_name) {
    if (auto dir = get_mods_dir(id)) content_cache::show_content_file(*dir, file_name);
}

void open_installation_mods_dir(std::string_view id) {
    content_cache::open_content_folder(id, "mods");
}

// ---- the cache ------------------------------------------------------------------

ModCache load_cache(const fs::path& mods_dir) {
    return content_cache::load_entries<CachedMod>(cache_path(mods_dir));
}

void save_cache(const fs::path& mods_dir, const ModCache& cache) {
    content_cache::save_entries(cache_path(mods_dir), cache);
}

std::map<std::string, CachedModOrigin> read_mod_cache(const fs::path& mods_dir) {
    return content_cache::load_entries<CachedModOrigin>(cache_path(mods_dir));
}

// ---- the listing ------------------------------------------------------------------

std::vector<ModInfo> get_installation_mods(std::string_view id) {
    return content_cache::list_content(id, get_mods_dir(id), listing_kind());
}

std::optional<std::string> get_mod_icon(std::string_view id, std::string_view filename) {
    try {
        const auto dir = get_mods_dir(id);
        if (!dir) return std::nullopt;
        // The icon's path inside the jar comes from the cache, so a jar without a cached record
        // has no icon yet.
        const ModCache cache = load_cache(*dir);
        const auto e = cache.find(std::string(filename));
        if (e == cache.end() || !e->second.icon_path) return std::nullopt;
        const auto archive = zip::Archive::open(content_cache::listed_file(*dir, filename));
        return mod_metadata::read_icon_base64(archive, *e->second.icon_path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void clear_installation_mods(std::string_view id) {
    const fs::path dir = content_cache::require_content_folder(id, "mods");
    if (!folder_exists(dir)) return;
    // An unreadable folder counts as an empty list, and each removal has its own error code, so
    // one file that cannot be deleted does not stop the rest or the removal of the cache.
    for (const auto& f : content_cache::list_content_files(dir, kRule).value_or(std::vector<ContentFileInfo>{})) {
        std::error_code ec;
        fs::remove(f.path, ec);
    }
    std::error_code ec;
    fs::remove(cache_path(dir), ec);
}

bool installation_supports_shaders(std::string_view id) {
    const auto installation = get_installation(id);
    if (installation && installation->optifine) return true;
    const auto dir = get_mods_dir(id);
    if (!dir) return false;
    DIR* d = ::opendir(dir->c_str());
    if (!d) return false;
    // Closes the directory on the early returns inside the loop as well.
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, &::closedir);
    while (const dirent* entry = ::readdir(d)) {
        const std::string_view raw = entry->d_name;
        if (raw == "." || raw == "..") continue;
        const std::string listed = text::lossy_utf8(raw);
        const std::string lower = unicode::to_lower(listed);
        // Tested before the jar check, so any entry with this prefix counts, whatever its
        // extension or letter case.
        if (lower.starts_with("optifine")) return true;
        if (!is_mod_file(listed)) continue;
        const std::string stem = content_cache::file_stem(lower, ".jar");
        // The whole leading run must match, not just a prefix: "iris-1.7.jar" gives "iris" and
        // counts, "irisextra.jar" does not. Disabled jars count too, since is_mod_file accepts
        // them. The view points into stem, which must outlive it.
        const std::string_view run = alnum_prefix(stem);
        if (run == "iris" || run == "oculus" || run == "irisshaders") return true;
    }
    return false;
}

// ---- origins ------------------------------------------------------------------------

void update_mod_cache(const fs::path& mods_dir, std::string_view file_name, const ModOriginRef& origin,
                      std::optional<std::string_view> version, std::optional<std::string_view> authors) {
    update_mod_cache_many(mods_dir, {content_cache::origin_update(file_name, origin, version, authors)});
}

void update_mod_cache_many(const fs::path& mods_dir, const std::vector<ModCacheUpdate>& updates) {
    content_cache::update_origins<CachedMod>(
        mods_dir, kCacheFileName, updates,
        [](const fs::path& path, std::string_view file_name) { return entry_from_jar(path, file_name); },
        [](const ModCacheUpdate& u) -> std::optional<CachedMod> {
            // A record already made by read_placed_mod is handed over as a copy; an empty result
            // says there is none.
            if (!u.placed) return std::nullopt;
            return *u.placed;
        });
}

std::shared_ptr<const CachedMod> read_placed_mod(const download::Placing& body, std::string_view file_name) {
    // The bytes in memory are used only when they are the whole body. With a size of 5000 and 2000
    // bytes held, the jar is read through the descriptor instead.
    auto meta = body.bytes.empty() || body.bytes.size() != body.size ? mod_metadata::parse_mod_jar_fd(body.fd)
                                                                     : mod_metadata::parse_mod_jar_bytes(body.bytes);
    auto e = std::make_shared<CachedMod>(entry_of(std::move(meta), file_name));
    // The stamp the listing compares with later: the placed file keeps the status it has now.
    struct stat st {};
    // If the status cannot be read or the time lies before 1970, both stamp fields stay 0; a
    // negative time would wrap to a huge unsigned value.
    if (::fstat(body.fd, &st) == 0 && st.st_mtim.tv_sec >= 0) {
        e->filesize = static_cast<std::uint64_t>(st.st_size);
        // Milliseconds, with the rest cut off: 1700000000 s and 250999999 ns give 1700000000250.
        e->modified_at = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    }
    return e;
}

ModInventory mod_inventory(std::string_view id) {
    try {
        // The full records: a file the listing would count as broken shares nothing.
        const auto dir = get_mods_dir(id);
        std::map<std::string, content_cache::CachedOrigin> origins;
        if (dir)
            for (const auto& [file, e] : load_cache(*dir))
                origins.emplace(file, content_cache::CachedOrigin{e.name, e.source, e.project_id, e.version_id});
        return content_cache::content_inventory(dir, kRule, origins);
    } catch (const std::exception&) {
        return {};
    }
}

void watch_mods_dir(std::string_view id, const util::window::AppHandle& app) {
    // is_mod_file is passed as the name filter. The cache file sits in the same folder but does
    // not match it, so saving the cache is not taken for a change of a mod.
    content_cache::watch_content_dir(id, app, content_cache::require_content_folder(id, "mods"),
                                     content_cache::MODS_WATCHERS(), &is_mod_file, "mods:changed");
}

namespace detail {
void set_listing_hooks(ListingHooks h) {
    hooks.replace(std::move(h));
}
}  // namespace detail

}  // namespace wrenfold::installation::mods
