/*
 * Manages an installation's "shaderpacks" folder through the shared content_cache operations, with
 * the name rule and record type of resource packs. Records start from the file name alone:
 * entry_from_name gives the name and version "?", and the listing's build callback adds what an
 * earlier record knew. No archive is opened here, so a fresh record has no description or icon.
 * Operations that change files and the watch throw without the folder, while showing a file is
 * skipped.
 */
#include "installation/shaders.hpp"

#include "installation/content_cache.hpp"
#include "installation/content_listing.hpp"

namespace wrenfold::installation::shaders {

namespace fs = std::filesystem;

namespace {

using resourcepacks::kPackRule;

fs::path cache_path(const fs::path& dir) { return dir / std::string(kCacheFileName); }

// The record of a pack about which nothing but its file name is known; the optional fields stay
// absent, size and time 0.
CachedShader entry_from_name(std::string_view file_name) {
    CachedShader e;
    e.name = content_cache::file_stem(file_name, kPackRule.suffix);
    e.version.assign(1, '?');  // not from a literal: g++ 12 takes that for an overlapping copy
    return e;
}

content_cache::ListingKind<CachedShader> listing_kind() {
    content_cache::ListingKind<CachedShader> kind;
    kind.cache_file_name = kCacheFileName;
    kind.rule = kPackRule;
    kind.count_kind = "shader_packs";
    kind.parallel = false;  // nothing is opened: one thread is quicker than the pool
    kind.build = [](const ContentFileInfo& file, const CachedShader* old) {
        CachedShader e = entry_from_name(file.file_name);
        if (old) {
            // An old "?" means no known version and leaves the "?" already set; an old "2.1"
            // replaces it.
            if (old->version != "?") e.version = old->version;
            // Copied without a test, unlike for resource packs: entry_from_name leaves the authors
            // absent, so nothing can be lost.
            e.authors = old->authors;
            content_cache::copy_origin(e, *old);
        }
        return e;
    };
    return kind;
}

}  // namespace

std::optional<fs::path> get_shaders_dir(std::string_view id) {
    return content_cache::content_folder(id, "shaderpacks");
}

void delete_shader(std::string_view id, std::string_view file_name) {
    content_cache::delete_content_file(content_cache::require_content_folder(id, "shaderpacks"), file_name);
}

std::string toggle_shader(std::string_view id, std::string_view file_name) {
    return content_cache::toggle_content_file(content_cache::require_content_folder(id, "shaderpacks"), file_name);
}

void add_shader_files(std::string_view id, const std::vector<std::string>& paths) {
    content_cache::add_content_files(content_cache::require_content_folder(id, "shaderpacks"), paths);
}

void show_shader_file(std::string_view id, std::string_view file_name) {
    // A missing folder is no error here, unlike in the operations above that change files.
    if (auto dir = get_shaders_dir(id)) content_cache::show_content_file(*dir, file_name);
}

void open_installation_shaders_dir(std::string_view id) {
    content_cache::open_content_folder(id, "shaderpacks");
}

// CachedShader is the resource pack record under another name, so a new field there also appears
// in this cache file.
ShaderCache load_cache(const fs::path& shaderpacks_dir) {
    return content_cache::load_entries<CachedShader>(cache_path(shaderpacks_dir));
}

void save_cache(const fs::path& shaderpacks_dir, const ShaderCache& cache) {
    content_cache::save_entries(cache_path(shaderpacks_dir), cache);
}

std::vector<ShaderInfo> get_installation_shaders(std::string_view id) {
    return content_cache::list_content(id, get_shaders_dir(id), listing_kind());
}

void update_shader_cache(const fs::path& shaderpacks_dir, std::string_view file_name,
                         const mods::ModOriginRef& origin, std::optional<std::string_view> version,
                         std::optional<std::string_view> authors) {
    // The lambda drops the path it is given, since a shader record is built from the name alone.
    content_cache::update_origins<CachedShader>(
        shaderpacks_dir, kCacheFileName, {content_cache::origin_update(file_name, origin, version, authors)},
        [](const fs::path&, std::string_view name) { return entry_from_name(name); });
}

ContentInventory shader_inventory(std::string_view id) {
    // A failure counts as having no shader packs, so that callers need no handling of their own.
    try {
        return content_cache::content_inventory(get_shaders_dir(id), kPackRule, kCacheFileName);
    } catch (const std::exception&) {
        return {};
    }
}

void watch_shaders_dir(std::string_view id, const util::window::AppHandle& app) {
    // The name filter is shared with resource packs; the watcher set and the event name are the
    // shaders' own.
    content_cache::watch_content_dir(id, app, content_cache::require_content_folder(id, "shaderpacks"),
                                     content_cache::SHADERS_WATCHERS(), &resourcepacks::is_resourcepack_file,
                                     "shaders:changed");
}

}  // namespace wrenfold::installation::shaders
