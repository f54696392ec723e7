#include "modification/modpacks/contents.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "installation/mods.hpp"
#include "installation/resource_store/linking.hpp"
#include "installation/resource_store/placement.hpp"
#include "modification/content_download.hpp"
#include "modification/curseforge/files.hpp"
#include "modification/modpacks/lock.hpp"
#include "modification/modpacks/logger.hpp"
#include "platform/digest/digest.hpp"
#include "platform/download/batch.hpp"
#include "platform/download/destination.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/paths/beneath.hpp"
#include "platform/paths/free_space.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/text.hpp"
#include "platform/zip/reader.hpp"

namespace wrenfold::modification::modpacks {

namespace {

namespace fs = std::filesystem;
namespace store = installation::resource_store;

constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Where the files of one folder of the pack are written: the folder as the
// install found it once it had made it (a link of the player's resolved
// then), reached from the game folder or, where the player's link leads
// elsewhere, from that folder itself, with no link followed on the way: a
// link another program puts in mid-install is refused, and nothing is
// written where it leads. In a game folder the install made nothing is the
// player's, and no link in it is followed at all. Each folder's way is
// worked out, and the folder made through it, once for its files.
using Below = std::shared_ptr<const paths::FolderBelow>;

class Ways {
  public:
    Ways(const fs::path& game, bool made_its_folder)
        : game_(game.lexically_normal()), fresh_(made_its_folder) {}

    // The way to `folder`, a lexically normal path below the game folder.
    Below to(const fs::path& folder) {
        if (const auto at = made_.find(folder); at != made_.end()) return at->second;
        Below found = find(folder);
        // Made and held for the files: a link put in on the way fails here
        // and again at each file's own creation, which names it.
        (void)found->held();
        made_.emplace(folder, found);
        return found;
    }

  private:
    Below find(const fs::path& folder) {
        if (fresh_) return way(game_, folder);
        // The game folder itself is the player's, made where it is missing.
        if (roots_.empty()) {
            std::error_code ignored;
            fs::create_directories(game_, ignored);
        }
        // The deepest folder on the way that is there already, as the player left it.
        std::error_code ec;
        fs::path existing = folder;
        while (existing.native().size() > game_.native().size() && !fs::is_directory(existing, ec))
            existing = existing.parent_path();
        const fs::path base = fs::canonical(game_, ec);
        if (ec) return way(game_, folder);
        const fs::path real = fs::canonical(existing, ec);
        if (ec) return way(game_, folder);
        const fs::path rest = folder.lexically_relative(existing);
        const fs::path to = rest.empty() || rest == "." ? real : real / rest;
        const fs::path relative = real.lexically_relative(base);
        if (!relative.empty() && *relative.begin() != "..") return way(base, to);
        return way(real, to);
    }

    // One descriptor a root, however many folders a pack names.
    Below way(const fs::path& root, const fs::path& to) {
        const auto at = roots_.find(root);
        if (at != roots_.end()) return std::make_shared<const paths::FolderBelow>(*at->second, to);
        Below made = std::make_shared<const paths::FolderBelow>(root, to);
        roots_.emplace(root, made);
        return made;
    }

    fs::path game_;
    bool fresh_;
    std::map<fs::path, Below> roots_;
    std::map<fs::path, Below> made_;
};

struct Run {
    Run(const InstallTarget& t, const PackEntries& entries) : target(t), total(entries.size()) {
        for (const PackEntry entry : entries)
            if (placeable(entry)) bytes_total += entry.size;
    }

    const InstallTarget& target;
    std::uint64_t total = 0;
    // Of the files to place, as the index gives their sizes.
    std::uint64_t bytes_total = 0;
    std::atomic<std::uint64_t> completed{0};
    std::mutex cache_mutex;
    content::GroupedCacheUpdates cache;
    // The records of the jars fetched, read as each was placed, by path.
    std::map<std::string, std::shared_ptr<const installation::mods::CachedMod>> placed;
    // The destination folders' stores, looked up once for the run.
    store::StoreLookup stores;
    // Each destination folder as the install found it once made, by its
    // path below the game folder; written only before the transfers.
    std::map<std::string, Below> below;
    // Events go out at most once per interval, the last count always; never
    // one with a count below what was sent already.
    std::mutex progress_mutex;
    std::optional<std::chrono::steady_clock::time_point> last_event;
    std::uint64_t last_count = 0;
    // Bytes of the files in place before the transfers, and the batch's word on the rest.
    std::uint64_t bytes_before = 0;
    download::BatchStatus batch;
    std::optional<std::string> item;
};

void emit(const Run& run, std::uint64_t current) {
    using Link = download::BatchStatus::Link;
    const download::BatchStatus& b = run.batch;
    const bool done = current == run.total && !run.item;
    content::ModDownloadProgress event{.id = run.target.progress_id,
                                       .name = run.target.name,
                                       .current = current,
                                       .total = run.total,
                                       .phase = "installing_mods",
                                       .current_item = run.item,
                                       .installation_id = run.target.installation_id};
    const std::uint64_t total = std::max(run.bytes_total, run.bytes_before + b.announced);
    event.bytes_total = total;
    event.bytes = done ? total : std::min(total, run.bytes_before + b.bytes);
    if (!done && b.link == Link::Waiting) event.link = "waiting";
    if (!done && b.link == Link::Retrying) {
        event.link = "retrying";
        event.attempt = b.attempt;
        event.attempts = b.attempts;
    }
    content::emit_mod_progress(std::move(event));
}

// The event of `current` files done (and `item` begun, or the batch's
// `status`) when one is due: at most one per interval, but at once when the
// link's state changes and for the last.
void report(Run& run, std::uint64_t current, const std::string* item, const download::BatchStatus* status = nullptr) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(run.progress_mutex);
    current = std::max(current, run.last_count);
    bool changed = false;
    if (status) {
        changed = status->link != run.batch.link || status->attempt != run.batch.attempt;
        run.batch = *status;
    } else if (item) {
        run.item = *item;
    } else {
        run.item.reset();
    }
    const bool last = current == run.total && !run.item;
    if (!last && !changed && run.last_event && now - *run.last_event < kProgressInterval) return;
    run.last_event = now;
    run.last_count = current;
    emit(run, current);
}

std::optional<digest::Algorithm> algorithm_of(std::string_view hex) {
    if (digest::normalize_hex(digest::Algorithm::Sha1, hex)) return digest::Algorithm::Sha1;
    if (digest::normalize_hex(digest::Algorithm::Sha512, hex)) return digest::Algorithm::Sha512;
    return std::nullopt;
}

// The failure of the pack file `entry` as the install reports it.
[[noreturn]] void fail_file(const PackEntry& entry, std::exception_ptr cause) {
    const std::string failure = error_text(cause);
    if (failure == "cancelled") throw Error("cancelled", ErrorKind::Cancelled);
    // The answer names the file, so that the page says which one failed.
    throw SubjectError(fmt::format("Failed to download modpack file {}: {}", entry.path, failure), cause, entry.path);
}

// Notes the origin of a mod now in place for the mods folder's cache.
void note_origin(Run& run, const PackEntry& entry, const fs::path& target) {
    if (!is_mod_path(entry.path)) return;
    installation::mods::ModCacheUpdate update{
        .file_name = text::lossy_utf8(target.filename().native()),
        .project_id = entry.project_id.value_or(""),
        .source = entry.source,
        .version_id = entry.version_id,
        .version = entry.display_name,
    };
    std::lock_guard lock(run.cache_mutex);
    if (const auto at = run.placed.find(target.native()); at != run.placed.end()) {
        update.placed = std::move(at->second);
        run.placed.erase(at);
    }
    run.cache[target.parent_path()].push_back(std::move(update));
}

// Where the entry goes below the game directory.
fs::path target_of(const InstallTarget& t, const PackEntry& entry) {
    return (t.game_dir / entry.path).lexically_normal();
}

// Where the entry is written, and its folder's way (Below).
struct Written {
    fs::path file;
    Below below;
};

Written written_at(const Run& run, const fs::path& target) {
    const auto at = run.below.find(target.parent_path().native());
    Below below = at != run.below.end()
                      ? at->second
                      : std::make_shared<const paths::FolderBelow>(run.target.game_dir, target.parent_path());
    fs::path file = below->folder() / target.filename();
    return {std::move(file), std::move(below)};
}

// What the blocking trip found: the entries to fetch, by their index alone
// (a pack may list hundreds of thousands; each file's path, destination and
// sink are made only as its transfer starts).
struct Plan {
    std::vector<std::uint32_t> missing;  // in entry order
    bool room_checked = false;           // the free space was checked for all of them
};

// The files about to be written, all at once, against the free space of the
// file systems of their folders: true when they fit (then no file asks for
// itself); throws NoSpaceError, before any is fetched, when they do not.
// False when a folder could not be looked at: each file then asks for itself.
// Blocking.
bool all_fit(const Run& run, const PackEntries& entries, const std::vector<std::uint32_t>& missing) {
    paths::SpaceTally tally;
    for (const std::uint32_t i : missing) {
        const PackEntry entry = entries[i];
        if (entry.size == 0) continue;
        if (!tally.add(target_of(run.target, entry).parent_path(), entry.size)) return false;
    }
    tally.require("the modpack download");
    return true;
}

// The blocking trip before the transfers: the folders made, what is in place
// looked at side by side, one look at the free space for all of it, the
// store of each folder looked up once. The files themselves are opened as
// their transfers start.
Plan prepare_files(Run& run, const PackEntries& entries) {
    const InstallTarget& t = run.target;
    std::vector<std::uint32_t> placeable_files;
    // Each folder is made once, before any of its files is looked at.
    std::set<std::string> folders;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PackEntry entry = entries[i];
        if (!placeable(entry)) continue;
        placeable_files.push_back(static_cast<std::uint32_t>(i));
        folders.insert(target_of(t, entry).parent_path().native());
    }
    Ways ways(t.game_dir, t.made_its_folder);
    for (const std::string& folder : folders) run.below.emplace(folder, ways.to(folder));
    const std::vector<std::uint8_t> needed = runtime::parallel_map(placeable_files, [&](std::uint32_t i) {
        const PackEntry entry = entries[i];
        return static_cast<std::uint8_t>(needs_download(target_of(t, entry), entry));
    });
    Plan plan;
    for (std::size_t k = 0; k < placeable_files.size(); ++k)
        if (needed[k]) plan.missing.push_back(placeable_files[k]);
    plan.room_checked = all_fit(run, entries, plan.missing);
    // A folder's store is looked up here, by the first file it needs, so
    // that the transfer threads only find it in the run's answers.
    std::set<std::string> looked_up;
    for (const std::uint32_t i : plan.missing) {
        const PackEntry entry = entries[i];
        const fs::path target = target_of(t, entry);
        if (!looked_up.insert(target.parent_path().native()).second) continue;
        try {
            const Written at = written_at(run, target);
            (void)store::download_destination(at.file, store::domain_for(t.game_dir, target), run.stores, at.below);
        } catch (...) {
            fail_file(entry, std::current_exception());
        }
    }
    return plan;
}

// Every file of the pack: prepared in one blocking trip, then fetched from
// one list on the transfer threads, each file made and opened as its
// transfer starts.
awaitable<void> install_files(Run& run, const PackEntries& entries) {
    // No files: the first event (0 of 0) was the last.
    if (entries.empty()) co_return;
    const InstallTarget& t = run.target;
    if (t.cancel.is_cancelled()) throw Error("cancelled", ErrorKind::Cancelled);
    const auto prepare = [&run, &entries] { return prepare_files(run, entries); };
    const Plan plan = co_await runtime::spawn_blocking(prepare);

    if (!plan.missing.empty()) {
        // What needs nothing counts as done at once; each download as it lands.
        run.completed.fetch_add(entries.size() - plan.missing.size());
        {
            std::uint64_t missing_bytes = 0;
            for (const std::uint32_t i : plan.missing) missing_bytes += entries[i].size;
            std::lock_guard lock(run.progress_mutex);
            run.bytes_before = run.bytes_total - std::min(run.bytes_total, missing_bytes);
        }
        const auto placed = [&run, &entries, &plan](std::size_t i) {
            const std::string name = entries[plan.missing[i]].name;
            report(run, run.completed.fetch_add(1) + 1, &name);
        };
        const auto moved = [&run](const download::BatchStatus& status) {
            report(run, run.completed.load(), nullptr, &status);
        };
        const auto file = [&run, &t, &entries, &plan](std::size_t i) {
            PackEntry entry = entries[plan.missing[i]];
            const fs::path target = target_of(t, entry);
            Written at = written_at(run, target);
            // A jar's metadata is read as it is placed, not from the file again afterwards.
            download::SeePlacing seen = nullptr;
            if (is_mod_path(entry.path))
                seen = [&run, target](const download::Placing& body) {
                    auto read = installation::mods::read_placed_mod(body, text::lossy_utf8(target.filename().native()));
                    std::lock_guard lock(run.cache_mutex);
                    run.placed.insert_or_assign(target.native(), std::move(read));
                };
            return content::PendingDownload{std::move(at.file),    store::domain_for(t.game_dir, target),
                                            std::move(*entry.url), entry.size,
                                            std::move(entry.digest), plan.room_checked,
                                            std::move(at.below),   std::move(seen)};
        };
        auto fetching = content::download_all_content({plan.missing.size(), file}, content::download_concurrency(),
                                                      t.cancel, placed, &run.stores, moved);
        const std::optional<content::FirstFailure> failed = co_await std::move(fetching);
        if (failed) fail_file(entries[plan.missing[failed->index]], failed->error);
    }
    // Every placeable file is in place: kept as it was or just placed.
    for (const PackEntry entry : entries)
        if (placeable(entry)) note_origin(run, entry, target_of(t, entry));
    report(run, run.total, nullptr);
}

// The components of a '/'-separated relative path stay below its start.
bool climbs_out(std::string_view rest) {
    long depth = 0;
    std::size_t from = 0;
    while (from <= rest.size()) {
        const auto slash = rest.find('/', from);
        const std::string_view part =
            rest.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
        if (part == "..") {
            if (--depth < 0) return true;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        if (slash == std::string_view::npos) break;
        from = slash + 1;
    }
    return false;
}

bool is_link_or_special(const zip::Entry& e) {
    const auto mode = e.unix_mode();
    if (!mode) return false;
    const std::uint32_t type = *mode & S_IFMT;
    return type != 0 && type != S_IFREG && type != S_IFDIR;
}

}  // namespace

bool is_confined(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    return !climbs_out(path);
}

bool placeable(const PackEntry& entry) {
    return entry.url && is_confined(entry.path);
}

std::vector<content::SkippedFile> skipped_entries(const PackEntries& entries) {
    std::vector<content::SkippedFile> out;
    for (const PackEntry& e : entries) {
        if (placeable(e)) continue;
        if (!is_confined(e.path)) {
            logger()->warn("Skipped modpack file {}: its path leaves the game directory", text::quoted(std::string_view(e.path)));
            out.push_back({e.path, "unsafe_path", std::nullopt});
            continue;
        }
        std::optional<std::string> page;
        if (e.source == "curseforge" && e.project_id) page = curseforge::files::project_page(*e.project_id);
        logger()->warn("Skipped modpack file {}: the pack gives no download address{}", text::quoted(std::string_view(e.path)),
                       page ? "; it can be fetched by hand from " + *page : std::string());
        out.push_back({e.path, "no_download", std::move(page)});
    }
    return out;
}

bool needs_download(const fs::path& target, const PackEntry& entry) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    if (entry.size != 0 && static_cast<std::uint64_t>(st.st_size) != entry.size) return true;
    if (!entry.digest) return false;
    const auto algorithm = algorithm_of(*entry.digest);
    if (!algorithm) return true;
    try {
        return digest::hash_file_hex(*algorithm, target) != *digest::normalize_hex(*algorithm, *entry.digest);
    } catch (const std::exception&) {
        return true;
    }
}

std::optional<std::string> relative_override_path(std::string_view entry_path, std::string_view prefix) {
    while (prefix.ends_with('/')) prefix.remove_suffix(1);
    if (!entry_path.starts_with(prefix)) return std::nullopt;
    std::string_view rest = entry_path.substr(prefix.size());
    if (!prefix.empty()) {
        if (!rest.starts_with('/')) return std::nullopt;
        while (rest.starts_with('/')) rest.remove_prefix(1);
    }
    if (rest.empty() || rest.front() == '/') return std::nullopt;
    if (climbs_out(rest)) return std::nullopt;
    return std::string(rest);
}

namespace {

// Where an override entry goes: none for one outside `prefix`, a hostile
// name, a link or another special file.
struct OverrideTarget {
    fs::path path;
    bool folder = false;
};

std::optional<OverrideTarget> override_target(const zip::Entry& e, std::string_view prefix, const fs::path& game_dir) {
    if (!is_confined(e.name)) return std::nullopt;
    const auto rel = relative_override_path(e.name, prefix);
    if (!rel) return std::nullopt;
    // The lock is the launcher's own record of what the pack installed; one
    // the pack ships would be trusted by the next update and recovery.
    if (fs::path(*rel).lexically_normal() == fs::path(kLockFileName)) return std::nullopt;
    // A folder by its name or, as the import reads it, by its Unix mode.
    if (e.is_directory() || e.name.ends_with('/') || e.name.ends_with('\\')) return OverrideTarget{game_dir / *rel, true};
    // Links and other special entries are never written out.
    if (is_link_or_special(e)) return std::nullopt;
    return OverrideTarget{game_dir / *rel, false};
}

}  // namespace

void extract_overrides_from_zip(const zip::Archive& archive, std::string_view prefix,
                                const fs::path& game_dir, std::set<fs::path>* written_folders,
                                bool new_folder) {
    const auto written = [&](std::size_t i) {
        const auto target = override_target(archive.entry(i), prefix, game_dir);
        return target && !target->folder;
    };
    paths::require_free_space(game_dir, zip::recorded_total(archive, written), "the modpack's override folder");
    Ways ways(game_dir, new_folder);
    for (std::size_t i = 0; i < archive.size(); ++i) {
        const zip::Entry& e = archive.entry(i);
        std::optional<zip::EntryStream> stream;
        try {
            stream.emplace(archive.open_entry(i));
        } catch (const zip::ZipError& err) {
            throw Error(err.what(), classify(err));
        }
        const auto target = override_target(e, prefix, game_dir);
        if (!target) continue;
        if (target->folder) {
            ways.to(target->path.lexically_normal());
            if (written_folders) written_folders->insert(target->path.lexically_normal());
            continue;
        }
        try {
            zip::EntryStream& in = *stream;
            const auto source = store::PlacementSource::from_reader([&in](char* out, std::size_t n) { return in.read(out, n); });
            const fs::path normal = target->path.lexically_normal();
            const Below below = ways.to(normal.parent_path());
            store::place_below(*below, source, below->folder() / normal.filename(),
                               store::domain_for(game_dir, normal));
            if (written_folders) written_folders->insert(normal.parent_path());
        } catch (const std::exception& err) {
            throw SubjectError(fmt::format("Failed to write modpack override {}: {}", e.name, err.what()),
                               std::current_exception(),
                               text::display(target->path.lexically_normal().lexically_relative(game_dir.lexically_normal())));
        }
    }
}

awaitable<std::vector<fs::path>> install_pack_contents(const zip::Archive& archive, PackEntries entries,
                                                       std::vector<std::string> override_prefixes,
                                                       InstallTarget target) {
    std::set<fs::path> written;
    for (const PackEntry& e : entries)
        if (placeable(e)) written.insert((target.game_dir / e.path).lexically_normal().parent_path());
    Run run(target, entries);
    report(run, 0, nullptr);
    auto installing = install_files(run, entries);
    co_await std::move(installing);

    content::GroupedCacheUpdates grouped;
    {
        std::lock_guard lock(run.cache_mutex);
        grouped = std::move(run.cache);
    }
    const auto record = [grouped = std::move(grouped)] {
        try {
            content::with_content_cache_lock(grouped);
        } catch (const std::exception&) {
            // The files are in place; the cache only shows their origins.
        }
    };
    // Moved: a copy would hold every mod's update twice.
    co_await runtime::spawn_blocking(std::move(record));

    const fs::path game_dir = target.game_dir;
    const bool fresh = target.made_its_folder;
    const auto copy = [&archive, &override_prefixes, game_dir, fresh, &written] {
        for (const auto& prefix : override_prefixes)
            extract_overrides_from_zip(archive, prefix, game_dir, &written, fresh);
    };
    co_await runtime::spawn_blocking(copy);
    co_return std::vector<fs::path>(written.begin(), written.end());
}

awaitable<std::vector<fs::path>> install_pack_contents(std::string archive, PackEntries entries,
                                                       std::vector<std::string> override_prefixes,
                                                       InstallTarget target) {
    std::optional<zip::Archive> zip;
    try {
        zip.emplace(zip::Archive::from_memory(archive));
    } catch (const zip::ZipError& e) {
        throw Error(fmt::format("Failed to re-read modpack archive: {}", e.what()), classify(e));
    }
    archive.clear();
    archive.shrink_to_fit();
    auto installing = install_pack_contents(*zip, std::move(entries), std::move(override_prefixes), std::move(target));
    co_return co_await std::move(installing);
}

}  // namespace wrenfold::modification::modpacks
