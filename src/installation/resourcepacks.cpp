/*
 * Binds the shared content_cache operations to one installation's "resourcepacks" folder and adds
 * what is particular to packs: reading a ZIP's own metadata. A listing goes through listing_kind,
 * whose build callback turns a file into a record by way of entry_from_pack and
 * parse_resourcepack_zip. The cache file in that folder is the state which listing, icon lookup,
 * origin updates and inventory share, so an icon is found only for a pack that already has a
 * record. Operations that change files require the folder and throw without it, while the icon and
 * inventory reads turn exceptions into an absent or empty result.
 */
#include "installation/resourcepacks.hpp"

#include "installation/content_listing.hpp"
#include "installation/mod_metadata.hpp"
#include "platform/zip/reader.hpp"

namespace wrenfold::installation::resourcepacks {

namespace fs = std::filesystem;

namespace {

fs::path cache_path(const fs::path& dir) { return dir / std::string(kCacheFileName); }

// The record a pack's own files give, without an origin.
CachedResourcepack entry_from_pack(const fs::path& path, std::string_view file_name) {
    // A file that cannot be parsed still gets a record: the default metadata has an empty name and
    // version "?". The size and time stay 0 here.
    PackMetadata meta = parse_resourcepack_zip(path).value_or(PackMetadata{});
    CachedResourcepack e;
    // parse_resourcepack_zip sets no name, so this takes the file's stem.
    e.name = meta.name.empty() ? content_cache::file_stem(file_name, kPackRule.suffix) : meta.name;
    e.version = std::move(meta.version);
    e.description = std::move(meta.description);
    e.authors = std::move(meta.authors);
    e.icon_path = std::move(meta.icon_path);
    return e;
}

content_cache::ListingKind<CachedResourcepack> listing_kind() {
    content_cache::ListingKind<CachedResourcepack> kind;
    kind.cache_file_name = kCacheFileName;
    kind.rule = kPackRule;
    kind.count_kind = "resource_packs";
    kind.build = [](const ContentFileInfo& file, const CachedResourcepack* old) {
        // Name, description and icon path come fresh from the file as it is now; version, authors
        // and origin may be taken over from the old record, which is null when there is none.
        CachedResourcepack e = entry_from_pack(file.path, file.file_name);
        if (old) {
            // A changed pack keeps what a download recorded for it.
            if (old->version != "?") e.version = old->version;
            if (old->authors) e.authors = old->authors;
            content_cache::copy_origin(e, *old);
        }
        return e;
    };
    return kind;
}

}  // namespace

std::optional<fs::path> get_resourcepacks_dir(std::string_view id) {
    return content_cache::content_folder(id, "resourcepacks");
}

bool is_resourcepack_file(std::string_view file_name) {
    // The second test is needed because a disabled pack, "a.zip.disabled", does not end with
    // ".zip".
    return file_name.ends_with(".zip") || file_name.ends_with(".zip.disabled");
}

void delete_resourcepack(std::string_view id, std::string_view file_name) {
    content_cache::delete_content_file(content_cache::require_content_folder(id, "resourcepacks"), file_name);
}

std::string toggle_resourcepack(std::string_view id, std::string_view file_name) {
    return content_cache::toggle_content_file(content_cache::require_content_folder(id, "resourcepacks"), file_name);
}

void add_resourcepack_files(std::string_view id, const std::vector<std::string>& paths) {
    content_cache::add_content_files(content_cache::require_content_folder(id, "resourcepacks"), paths);
}

void show_resourcepack_file(std::string_view id, std::string_view file_name) {
    // Uses the optional lookup instead of require_content_folder, so a missing folder is no error
    // here.
    if (auto dir = get_resourcepacks_dir(id)) content_cache::show_content_file(*dir, file_name);
}

std::optional<PackMetadata> parse_resourcepack_zip(const fs::path& path) {
    try {
        const auto archive = zip::Archive::open(path);
        const auto doc = mod_metadata::parse_json(mod_metadata::read_zip_text(archive, "pack.mcmeta"));
        if (!doc) return std::nullopt;
        PackMetadata meta;
        // A missing or differently typed "pack" or "description" costs only the description; the
        // file still counts as a pack. A description written as a JSON object or array is left
        // absent.
        if (const auto* pack = doc->find("pack"); pack && pack->is_object())
            if (const auto* d = pack->find("description"); d && d->is_string()) meta.description = d->as_string();
        if (const auto icon = archive.find("pack.png")) {
            // The icon must open before its name is recorded. The inner try keeps a broken icon
            // from discarding the whole result, as the outer catch would.
            try {
                (void)archive.open_entry(*icon);
                meta.icon_path = "pack.png";
            } catch (const std::exception&) {
            }
        }
        return meta;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ResourcepackCache load_cache(const fs::path& resourcepacks_dir) {
    return content_cache::load_entries<CachedResourcepack>(cache_path(resourcepacks_dir));
}

void save_cache(const fs::path& resourcepacks_dir, const ResourcepackCache& cache) {
    content_cache::save_entries(cache_path(resourcepacks_dir), cache);
}

std::vector<ResourcepackInfo> get_installation_resourcepacks(std::string_view id) {
    return content_cache::list_content(id, get_resourcepacks_dir(id), listing_kind());
}

std::optional<std::string> get_resourcepack_icon(std::string_view id, std::string_view file_name) {
    try {
        // The name is checked before it is used for a lookup or a path; a rejected name throws and
        // ends in the catch below as an absent icon.
        content_cache::reject_unsafe_filename(file_name);
        const auto dir = get_resourcepacks_dir(id);
        if (!dir) return std::nullopt;
        const ResourcepackCache cache = load_cache(*dir);
        const auto e = cache.find(std::string(file_name));
        // A pack without a record gives nothing here, even when its ZIP holds an icon.
        if (e == cache.end() || !e->second.icon_path) return std::nullopt;
        // The cache keeps the icon's entry name, not its bytes, so each call opens the archive
        // again.
        const auto archive = zip::Archive::open(content_cache::listed_file(*dir, file_name));
        return mod_metadata::read_icon_base64(archive, *e->second.icon_path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void update_resourcepack_cache(const fs::path& resourcepacks_dir, std::string_view file_name,
                               const mods::ModOriginRef& origin, std::optional<std::string_view> version,
                               std::optional<std::string_view> authors) {
    // One download is one update, sent as a list of one. entry_from_pack goes along as the way to
    // build a record from the pack's file.
    content_cache::update_origins<CachedResourcepack>(
        resourcepacks_dir, kCacheFileName, {content_cache::origin_update(file_name, origin, version, authors)},
        &entry_from_pack);
}

ContentInventory resourcepack_inventory(std::string_view id) {
    try {
        return content_cache::content_inventory(get_resourcepacks_dir(id), kPackRule, kCacheFileName);
    } catch (const std::exception&) {
        return {};
    }
}

void watch_resourcepacks_dir(std::string_view id, const util::window::AppHandle& app) {
    // The folder is looked up before the watch is set up, so an unknown installation throws and no
    // watch starts.
    content_cache::watch_content_dir(id, app, content_cache::require_content_folder(id, "resourcepacks"),
                                     content_cache::RESOURCEPACKS_WATCHERS(), &is_resourcepack_file,
                                     "resourcepacks:changed");
}

}  // namespace wrenfold::installation::resourcepacks
