#pragma once

// The listing frame the three content kinds share: one scan of the folder
// (shared with the store's reconciliation), one read of the cache, a record
// built for each new or changed file (the others keep theirs), a second look
// under the cache file's lock that reads the file again only when it was
// replaced meanwhile and keeps an origin recorded then, the rewrite of the
// cache with exactly the listed files (none when that is what it holds), the
// stable sort by lower-cased name and the installation's count. Each kind
// supplies its cache file, its rule and how a record is built; the records
// are the kinds' cache entries, which all carry the five origin fields.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "installation/content_cache.hpp"
#include "installation/content_rows.hpp"
#include "installation/registry.hpp"
#include "installation/resource_store/placement.hpp"
#include "platform/error.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/stream.hpp"
#include "platform/paths/folder_entries.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text.hpp"
#include "platform/unicode/unicode.hpp"

namespace wrenfold::installation::content_cache {

// Copies the origin of one record into another.
template <class Entry>
void copy_origin(Entry& to, const Entry& from) {
    to.project_id = from.project_id;
    to.source = from.source;
    to.version_id = from.version_id;
    to.icon_url = from.icon_url;
    to.website_url = from.website_url;
}

// Cache text as file name -> record; none, not UTF-8 or broken: empty.
template <class Entry>
std::map<std::string, Entry> parse_entries(const std::string* bytes) {
    if (!bytes || !text::is_valid_utf8(*bytes)) return {};
    try {
        return json::stream_from_text<std::map<std::string, Entry>>(*bytes);
    } catch (const std::exception&) {
        return {};
    }
}

// A cache file as file name -> record; missing, unreadable or broken: empty.
template <class Entry>
std::map<std::string, Entry> load_entries(const std::filesystem::path& cache_file) {
    const auto bytes = read_cache_text(cache_file);
    return parse_entries<Entry>(bytes ? &*bytes : nullptr);
}

// The text json::to_text gives for `entries`, a record at a time.
template <class Entry>
CachePieces entry_pieces(const std::map<std::string, Entry>& entries) {
    return [&entries](const std::function<bool(std::string_view)>& append) {
        if (!append("{")) return;
        bool first = true;
        for (const auto& [name, e] : entries) {
            json::Writer w;
            w.key(name);
            json::Codec<Entry>::write(w, e);
            if (!first && !append(",")) return;
            first = false;
            if (!append(w.text())) return;
        }
        (void)append("}");
    };
}

template <class Entry>
void save_entries(const std::filesystem::path& cache_file, const std::map<std::string, Entry>& entries) {
    write_cache_pieces(cache_file, entry_pieces(entries));
}

template <class Entry>
struct ListingKind {
    std::string_view cache_file_name;  // ".mod_cache.json" and the like
    ListingRule rule;
    std::string_view count_kind;  // for update_installation_count
    bool parallel = true;         // resolve files on the CPU pool
    // The record of a new or changed file; `old` is the record under its name
    // with another size or time, if any. Size and time are set by the frame.
    std::function<Entry(const ContentFileInfo& file, const Entry* old)> build;
    // Whether a record of the file's size and time may be taken as it is.
    std::function<bool(const Entry&)> reusable;
    // Whether a record gets a row (every record is cached either way).
    std::function<bool(const Entry&)> shown;
    // Test hooks.
    std::function<void()> between_reads;
    std::function<bool()> fail_folder_read;
};

namespace detail {

// The row of a listed file. Both are spent: a listing builds each row once,
// at its end, so the strings move instead of being copied.
template <class Entry>
mods::ModInfo row(ContentFileInfo&& file, Entry&& e) {
    mods::ModInfo m;
    m.id = file.file_name;
    m.name = std::move(e.name);
    m.version = std::move(e.version);
    m.description = std::move(e.description);
    m.authors = std::move(e.authors);
    m.filename = std::move(file.file_name);
    m.filesize = file.size;
    m.enabled = file.enabled;
    m.modified_at = file.modified_at;
    m.icon_url = std::move(e.icon_url);
    m.website_url = std::move(e.website_url);
    m.project_id = std::move(e.project_id);
    m.source = std::move(e.source);
    m.version_id = std::move(e.version_id);
    return m;
}

// Whether the file needs a record built: none cached under its name, or one
// of another size or time, or one the kind will not take as it is.
template <class Entry>
bool needs_record(const ContentFileInfo& file, const Entry* cached, const ListingKind<Entry>& kind) {
    if (!cached) return true;
    return cached->filesize != file.size || cached->modified_at != file.modified_at ||
           (kind.reusable && !kind.reusable(*cached));
}

template <class Entry>
Entry build_record(const ContentFileInfo& file, const Entry* old, const ListingKind<Entry>& kind) {
    Entry e = kind.build(file, old);
    e.filesize = file.size;
    e.modified_at = file.modified_at;
    return e;
}

template <class Entry>
Entry* find_entry(std::map<std::string, Entry>& cache, const std::string& file_name) {
    const auto it = cache.find(file_name);
    return it == cache.end() ? nullptr : &it->second;
}

bool folder_exists(const std::filesystem::path& p);
bool file_exists(const std::filesystem::path& p);
// How many different records the pointers name.
std::size_t distinct(std::vector<const void*> records);

}  // namespace detail

// Lists one content folder of installation `id` (blocking). Never fails: an
// unknown installation, a missing or unreadable folder gives no rows and
// writes neither cache nor count.
template <class Entry>
std::vector<mods::ModInfo> list_content(std::string_view id, const std::optional<std::filesystem::path>& dir,
                                        const ListingKind<Entry>& kind) {
    using Cache = std::map<std::string, Entry>;
    try {
        if (!dir || !detail::folder_exists(*dir)) return {};
        // One read of the folder serves the store's reconciliation and the listing.
        std::optional<std::vector<paths::FolderEntry>> folder;
        if (!(kind.fail_folder_read && kind.fail_folder_read())) folder = paths::read_folder(*dir);
        (void)resource_store::reconcile_installation_resources(*dir, folder ? &*folder : nullptr);
        // An unreadable folder writes neither cache nor count: origins recorded
        // in the cache survive a passing error.
        if (!folder) return {};
        std::vector<ContentFileInfo> files = list_content_files(*dir, *folder, kind.rule);
        folder.reset();
        const std::filesystem::path cache_file = *dir / std::string(kind.cache_file_name);

        // One read and one parse: under the lock below the file is read
        // again only when it was replaced or written meanwhile.
        std::optional<CacheRead> first = CacheRead::open(cache_file);
        Cache previous = parse_entries<Entry>(first ? &first->bytes() : nullptr);

        // One look-up per file: its cached record is the one it keeps, or the
        // old one a new record starts from. Records are built only for new
        // and changed files; the rest are the cached ones as they are.
        std::vector<Entry*> entries(files.size(), nullptr);
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < files.size(); ++i) {
            entries[i] = detail::find_entry(previous, files[i].file_name);
            if (detail::needs_record(files[i], entries[i], kind)) changed.push_back(i);
        }
        const auto one = [&](std::size_t i) { return detail::build_record(files[i], entries[i], kind); };
        std::vector<Entry> built;
        if (kind.parallel && changed.size() > 1) {
            built = runtime::parallel_map(changed, one);
        } else {
            built.reserve(changed.size());
            for (const std::size_t i : changed) built.push_back(one(i));
        }
        // The cached record of each changed file, for the origin it had.
        std::vector<const Entry*> old(changed.size());
        for (std::size_t k = 0; k < changed.size(); ++k) {
            old[k] = entries[changed[k]];
            entries[changed[k]] = &built[k];
        }
        // Two files can share a name only where invalid UTF-8 was replaced.
        // Such files share one record, so their rows copy it instead of moving it.
        const std::size_t records =
            detail::distinct(std::vector<const void*>(entries.begin(), entries.end()));
        if (kind.between_reads) kind.between_reads();

        {
            // The second look, merge and write are one step against origin updates.
            auto lock = lock_cache_file(cache_file);
            const bool replaced = first ? !first->current(cache_file) : detail::file_exists(cache_file);
            std::optional<std::string> current;
            Cache reread;
            if (replaced) {
                current = read_cache_text(cache_file);
                reread = parse_entries<Entry>(current ? &*current : nullptr);
            } else if (first) {
                current = first->bytes();
            }
            for (std::size_t i = 0, k = 0; i < files.size(); ++i) {
                const bool is_built = k < changed.size() && changed[k] == i;
                const Entry* now = replaced ? detail::find_entry(reread, files[i].file_name)
                                   : is_built ? old[k]
                                              : nullptr;
                if (is_built) ++k;
                // An origin in the file now is as new as any: updates only ever
                // set one, and a listing writes back what it found here under
                // this lock. Taking it also keeps an origin changed meanwhile.
                if (now && now->project_id) copy_origin(*entries[i], *now);
            }
            // Nothing built, nothing replaced and every record still listed: the file holds the listing already.
            if (replaced || !changed.empty() || records != previous.size()) {
                Cache next;
                for (std::size_t i = 0; i < files.size(); ++i) next.insert_or_assign(files[i].file_name, *entries[i]);
                write_cache_text(cache_file, json::to_text(next), current);
            }
        }

        std::vector<mods::ModInfo> rows;
        rows.reserve(files.size());
        const bool spend = records == files.size();
        for (std::size_t i = 0; i < files.size(); ++i) {
            Entry& e = *entries[i];
            if (kind.shown && !kind.shown(e)) continue;
            rows.push_back(spend ? detail::row(std::move(files[i]), std::move(e))
                                 : detail::row(std::move(files[i]), Entry(e)));
        }

        std::vector<std::pair<std::string, std::size_t>> keys;
        keys.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(unicode::to_lower(rows[i].name), i);
        std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<mods::ModInfo> sorted;
        sorted.reserve(rows.size());
        for (const auto& k : keys) sorted.push_back(std::move(rows[k.second]));

        update_installation_count(id, kind.count_kind, sorted.size());
        return sorted;
    } catch (const std::exception&) {
        return {};
    }
}

// Records origins in one content folder's cache (blocking) under the cache
// file's lock: an existing record gets the origin, and the version and
// authors when given; a missing one is what `known` gives for its update
// (read as the file was placed), else made by `fresh` from the file of that
// name (size and time are set here, 0 when unreadable). Unsafe names are
// skipped; with no other update nothing is read or written. Failures are
// absorbed.
template <class Entry>
void update_origins(const std::filesystem::path& dir, std::string_view cache_file_name,
                    const std::vector<mods::ModCacheUpdate>& updates,
                    const std::function<Entry(const std::filesystem::path& path, std::string_view file_name)>& fresh,
                    const std::function<std::optional<Entry>(const mods::ModCacheUpdate&)>& known = nullptr) {
    std::vector<const mods::ModCacheUpdate*> safe;
    for (const auto& u : updates) {
        try {
            reject_unsafe_filename(u.file_name);
            safe.push_back(&u);
        } catch (const Error&) {
        }
    }
    // Nothing to record: nothing is read or written.
    if (safe.empty()) return;
    try {
        const std::filesystem::path cache_file = dir / std::string(cache_file_name);
        auto lock = lock_cache_file(cache_file);
        auto cache = load_entries<Entry>(cache_file);
        const auto apply = [](Entry& e, const mods::ModCacheUpdate& u) {
            e.project_id = u.project_id;
            e.source = u.source;
            e.version_id = u.version_id;
            e.icon_url = u.icon_url;
            e.website_url = u.website_url;
            if (u.version) e.version = *u.version;
            if (u.authors) e.authors = *u.authors;
        };
        // By name, each name's updates in the order given.
        std::stable_sort(safe.begin(), safe.end(),
                         [](const auto* a, const auto* b) { return a->file_name < b->file_name; });
        // The first update of each name the cache does not hold yet.
        std::vector<std::size_t> unknown;
        for (std::size_t i = 0; i < safe.size(); ++i) {
            if (i > 0 && safe[i]->file_name == safe[i - 1]->file_name) continue;
            if (const auto at = cache.find(safe[i]->file_name); at == cache.end())
                unknown.push_back(i);
            else
                for (std::size_t j = i; j < safe.size() && safe[j]->file_name == safe[i]->file_name; ++j)
                    apply(at->second, *safe[j]);
        }
        if (unknown.empty()) {
            save_entries(cache_file, cache);
            return;
        }
        // The files not yet recorded are read side by side (a pack brings
        // thousands), where the pool may be waited on, a block at a time,
        // each block written out before the next is read: a pack's records
        // are never all held at once.
        constexpr std::size_t kBlock = 256;
        const auto read = [&](std::size_t k) {
            const mods::ModCacheUpdate& u = *safe[unknown[k]];
            std::optional<Entry> given = known ? known(u) : std::nullopt;
            if (!given) {
                const std::filesystem::path path = dir / std::filesystem::path(u.file_name);
                given.emplace(fresh(path, u.file_name));
                given->filesize = 0;
                given->modified_at = 0;
                if (auto stamp = file_stamp(path)) {
                    given->filesize = stamp->size;
                    given->modified_at = stamp->modified_at;
                }
            }
            Entry& e = *given;
            for (std::size_t j = unknown[k]; j < safe.size() && safe[j]->file_name == u.file_name; ++j)
                apply(e, *safe[j]);
            return std::move(e);
        };
        const CachePieces merged = [&](const std::function<bool(std::string_view)>& append) {
            std::vector<std::optional<Entry>> block;
            std::size_t block_start = 0;
            const auto piece = [&](bool first, const std::string& name, const Entry& e) {
                json::Writer w;
                w.key(name);
                json::Codec<Entry>::write(w, e);
                return (first || append(",")) && append(w.text());
            };
            if (!append("{")) return;
            auto known = cache.begin();
            bool first = true;
            for (std::size_t k = 0; k < unknown.size() || known != cache.end(); first = false) {
                const std::string* next = k < unknown.size() ? &safe[unknown[k]]->file_name : nullptr;
                if (known != cache.end() && (!next || known->first < *next)) {
                    if (!piece(first, known->first, known->second)) return;
                    ++known;
                    continue;
                }
                if (k == block_start + block.size()) {
                    block_start = k;
                    block.assign(std::min(kBlock, unknown.size() - k), std::nullopt);
                    const auto one = [&](std::size_t b) { block[b].emplace(read(block_start + b)); };
                    if (block.size() > 1 && !runtime::on_runtime_thread())
                        runtime::parallel_for(block.size(), one);
                    else
                        for (std::size_t b = 0; b < block.size(); ++b) one(b);
                }
                std::optional<Entry>& e = block[k - block_start];
                if (!piece(first, *next, *e)) return;
                e.reset();
                ++k;
            }
            (void)append("}");
        };
        // New records change the text: it is written without a look at the old one.
        write_cache_pieces(cache_file, merged, /*differs=*/true);
    } catch (const std::exception&) {
        // Origins are a convenience: a failed update is no caller's failure.
    }
}

// One update from the arguments of the single-file form.
mods::ModCacheUpdate origin_update(std::string_view file_name, const mods::ModOriginRef& origin,
                                   std::optional<std::string_view> version, std::optional<std::string_view> authors);

}  // namespace wrenfold::installation::content_cache
