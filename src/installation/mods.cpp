#include "installation/mods.hpp"

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "installation/commands.hpp"
#include "installation/mod_metadata.hpp"
#include "installation/resource_store/placement.hpp"
#include "modification/modpacks/cached_mod_origin.hpp"
#include "platform/error.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/text.hpp"
#include "platform/unicode/unicode.hpp"
#include "platform/zip/reader.hpp"

namespace wrenfold::installation::mods {

namespace fs = std::filesystem;

namespace {

constexpr content_cache::ListingRule kRule{".jar", true};

fs::path cache_path(const fs::path& mods_dir) { return mods_dir / std::string(kCacheFileName); }

bool folder_exists(const fs::path& p) {
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

std::mutex hooks_mutex;
detail::ListingHooks hooks;

detail::ListingHooks current_hooks() {
    std::lock_guard lock(hooks_mutex);
    return hooks;
}

// The entry a jar's own metadata gives, without an origin.
CachedMod entry_from_jar(const fs::path& path, std::string_view file_name) {
    auto meta = mod_metadata::parse_mod_jar(path);
    if (!meta) {
        meta.emplace();
        meta->version = "?";
    }
    CachedMod e;
    e.name = meta->name.empty() ? content_cache::file_stem(file_name, ".jar") : meta->name;
    e.version = std::move(meta->version);
    e.description = std::move(meta->description);
    e.authors = std::move(meta->authors);
    e.icon_path = std::move(meta->icon_path);
    e.is_optifine = meta->is_optifine;
    return e;
}

void copy_origin(CachedMod& to, const CachedMod& from) {
    to.project_id = from.project_id;
    to.source = from.source;
    to.version_id = from.version_id;
    to.icon_url = from.icon_url;
    to.website_url = from.website_url;
}

CachedMod resolve(const ContentFileInfo& file, const ModCache& previous) {
    const auto old = previous.find(file.file_name);
    if (old != previous.end()) {
        const CachedMod& e = old->second;
        if (e.filesize == file.size && e.modified_at == file.modified_at && !mod_metadata::is_placeholder(e.version))
            return e;
    }
    CachedMod e = entry_from_jar(file.path, file.file_name);
    e.filesize = file.size;
    e.modified_at = file.modified_at;
    if (old != previous.end()) copy_origin(e, old->second);  // a changed file keeps its origin
    return e;
}

ModInfo row(const ContentFileInfo& file, const CachedMod& e) {
    ModInfo m;
    m.id = file.file_name;
    m.name = e.name;
    m.version = e.version;
    m.description = e.description;
    m.authors = e.authors;
    m.filename = file.file_name;
    m.filesize = file.size;
    m.enabled = file.enabled;
    m.modified_at = file.modified_at;
    m.icon_url = e.icon_url;
    m.website_url = e.website_url;
    m.project_id = e.project_id;
    m.source = e.source;
    m.version_id = e.version_id;
    return m;
}

std::vector<ModInfo> list_mods(std::string_view id) {
    const auto dir = get_mods_dir(id);
    if (!dir || !folder_exists(*dir)) return {};
    (void)resource_store::reconcile_installation_resources(*dir);
    const auto hooks = current_hooks();
    std::optional<std::vector<ContentFileInfo>> listed;
    if (!(hooks.fail_folder_read && hooks.fail_folder_read())) listed = content_cache::list_content_files(*dir, kRule);
    // An unreadable folder writes neither cache nor count: origins recorded
    // in the cache survive a passing error.
    if (!listed) return {};
    const auto& files = *listed;

    const ModCache previous = load_cache(*dir);
    std::vector<CachedMod> entries =
        runtime::parallel_map(files, [&](const ContentFileInfo& f) { return resolve(f, previous); });
    if (hooks.between_reads) hooks.between_reads();

    std::vector<ModInfo> rows;
    {
        // The second read, merge and write are one step against origin updates.
        auto lock = content_cache::lock_cache_file(cache_path(*dir));
        const ModCache fresh = load_cache(*dir);
        ModCache next;
        for (std::size_t i = 0; i < files.size(); ++i) {
            CachedMod& e = entries[i];
            // An origin in the file now is as new as any: updates only ever set
            // one, and a listing writes back what it found here under this lock.
            // Taking it also keeps an origin changed while the jars were read.
            if (auto f = fresh.find(files[i].file_name); f != fresh.end() && f->second.project_id)
                copy_origin(e, f->second);
            if (!e.is_optifine) rows.push_back(row(files[i], e));
            next.insert_or_assign(files[i].file_name, std::move(e));
        }
        save_cache(*dir, next);
    }

    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(unicode::to_lower(rows[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ModInfo> sorted;
    sorted.reserve(rows.size());
    for (const auto& k : keys) sorted.push_back(std::move(rows[k.second]));

    update_installation_count(id, "mods", sorted.size());
    return sorted;
}

// The leading run of ASCII letters and digits.
std::string_view alnum_prefix(std::string_view s) {
    std::size_t n = 0;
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
    auto bytes = content_cache::read_cache_text(cache_path(mods_dir));
    if (!bytes || !text::is_valid_utf8(*bytes)) return {};
    try {
        return json::from_text<ModCache>(*bytes);
    } catch (const std::exception&) {
        return {};
    }
}

void save_cache(const fs::path& mods_dir, const ModCache& cache) {
    content_cache::write_cache_text(cache_path(mods_dir), json::to_text(cache));
}

std::map<std::string, modification::modpacks::CachedModOrigin> read_mod_cache(const fs::path& mods_dir) {
    auto bytes = content_cache::read_cache_text(cache_path(mods_dir));
    if (!bytes || !text::is_valid_utf8(*bytes)) return {};
    try {
        return json::from_text<std::map<std::string, modification::modpacks::CachedModOrigin>>(*bytes);
    } catch (const std::exception&) {
        return {};
    }
}

// ---- the listing ------------------------------------------------------------------

std::vector<ModInfo> get_installation_mods(std::string_view id) {
    try {
        return list_mods(id);
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<std::string> get_mod_icon(std::string_view id, std::string_view filename) {
    try {
        const auto dir = get_mods_dir(id);
        if (!dir) return std::nullopt;
        const ModCache cache = load_cache(*dir);
        const auto e = cache.find(std::string(filename));
        if (e == cache.end() || !e->second.icon_path) return std::nullopt;
        content_cache::reject_unsafe_filename(filename);
        const auto archive = zip::Archive::open(*dir / fs::path(std::string(filename)));
        return mod_metadata::read_icon_base64(archive, *e->second.icon_path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void clear_installation_mods(std::string_view id) {
    const fs::path dir = content_cache::require_content_folder(id, "mods");
    if (!folder_exists(dir)) return;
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
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, &::closedir);
    while (const dirent* entry = ::readdir(d)) {
        const std::string_view raw = entry->d_name;
        if (raw == "." || raw == "..") continue;
        const std::string listed = text::lossy_utf8(raw);
        const std::string lower = unicode::to_lower(listed);
        if (lower.starts_with("optifine")) return true;
        if (!is_mod_file(listed)) continue;
        const std::string stem = content_cache::file_stem(lower, ".jar");
        const std::string_view run = alnum_prefix(stem);
        if (run == "iris" || run == "oculus" || run == "irisshaders") return true;
    }
    return false;
}

// ---- origins ------------------------------------------------------------------------

void update_mod_cache(const fs::path& mods_dir, std::string_view file_name, const ModOriginRef& origin,
                      std::optional<std::string_view> version, std::optional<std::string_view> authors) {
    auto text = [](std::optional<std::string_view> v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        return std::string(*v);
    };
    ModCacheUpdate u;
    u.file_name = std::string(file_name);
    u.project_id = std::string(origin.project_id);
    u.source = std::string(origin.source);
    u.version_id = text(origin.version_id);
    u.icon_url = text(origin.icon_url);
    u.website_url = text(origin.website_url);
    u.version = text(version);
    u.authors = text(authors);
    update_mod_cache_many(mods_dir, {u});
}

void update_mod_cache_many(const fs::path& mods_dir, const std::vector<ModCacheUpdate>& updates) {
    if (updates.empty()) return;
    try {
        auto lock = content_cache::lock_cache_file(cache_path(mods_dir));
        ModCache cache = load_cache(mods_dir);
        for (const auto& u : updates) {
            try {
                content_cache::reject_unsafe_filename(u.file_name);
            } catch (const Error&) {
                continue;
            }
            auto it = cache.find(u.file_name);
            if (it == cache.end()) {
                const fs::path path = mods_dir / fs::path(u.file_name);
                CachedMod e = entry_from_jar(path, u.file_name);
                if (auto stamp = content_cache::file_stamp(path)) {
                    e.filesize = stamp->size;
                    e.modified_at = stamp->modified_at;
                }
                it = cache.insert_or_assign(u.file_name, std::move(e)).first;
            }
            CachedMod& e = it->second;
            e.project_id = u.project_id;
            e.source = u.source;
            e.version_id = u.version_id;
            e.icon_url = u.icon_url;
            e.website_url = u.website_url;
            if (u.version) e.version = *u.version;
            if (u.authors) e.authors = *u.authors;
        }
        save_cache(mods_dir, cache);
    } catch (const std::exception&) {
        // Origins are a convenience: a failed update is no caller's failure.
    }
}

ModInventory mod_inventory(std::string_view id) {
    ModInventory inventory;
    try {
        const auto dir = get_mods_dir(id);
        if (!dir || !folder_exists(*dir)) return inventory;
        const ModCache cache = load_cache(*dir);
        const auto files = content_cache::list_content_files(*dir, kRule).value_or(std::vector<ContentFileInfo>{});
        for (const auto& f : files) {
            if (!f.enabled) continue;
            std::string display = f.file_name;
            while (display.ends_with(".jar")) display.resize(display.size() - 4);
            const auto e = cache.find(f.file_name);
            if (e == cache.end()) {
                inventory.local_only.push_back(std::move(display));
                continue;
            }
            if (!e->second.name.empty()) display = e->second.name;
            const CachedMod& c = e->second;
            if (c.source && c.project_id && c.version_id && !c.version_id->empty()) {
                inventory.shared.push_back({f.file_name, std::move(display), *c.source, *c.project_id, *c.version_id});
            } else {
                inventory.local_only.push_back(std::move(display));
            }
        }
    } catch (const std::exception&) {
        return {};
    }
    return inventory;
}

namespace detail {
void set_listing_hooks(ListingHooks h) {
    std::lock_guard lock(hooks_mutex);
    hooks = std::move(h);
}
}  // namespace detail

}  // namespace wrenfold::installation::mods
