/*
 * Frees space in the resource stores and reports how it is used. A sweep first reconciles the
 * content folders a store serves, so that the index knows the files in use, then deletes old blobs
 * without a reference and prunes the index to match. The index and the in-flight digests are
 * shared with the rest of the process, so each is read under its lock, while the folder walks of
 * the sweep itself run with neither held. Leftover temporaries are handled by path alone, without
 * opening a store. The legacy store is only moved, measured or deleted as a folder; its contents
 * are never merged.
 */
#include "installation/resource_store/sweep.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "cancellation/cancellation.hpp"
#include "config/folders.hpp"
#include "installation/registry.hpp"
#include "installation/resource_store/linking.hpp"
#include "installation/resource_store/placement.hpp"
#include "installation/resource_store/reconcile.hpp"
#include "platform/error_subject.hpp"
#include "platform/paths/dir_size.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/task.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::resource_store {

namespace fs = std::filesystem;

SweepError SweepError::degraded() {
    return {Kind::Degraded, "the resource store index is degraded and cannot be trusted", {ErrorKind::File, 0}};
}
SweepError SweepError::download_in_flight() {
    return {Kind::DownloadInFlight, "a download is currently in flight"};
}
SweepError SweepError::content_dir_missing(const fs::path& dir) {
    return {Kind::ContentDirMissing, fmt::format("content directory {} does not exist", text::quoted(dir)),
            {ErrorKind::File, 0}};
}
SweepError SweepError::reconcile_failed(const std::string& text, ErrorClass cause) {
    return {Kind::ReconcileFailed, fmt::format("reconcile failed: {}", text), cause};
}

// An installation whose game directory cannot be resolved is left out altogether. A sweep then
// does not reconcile its folders, so their snapshot records stay in the index and go on protecting
// their blobs.
std::vector<std::vector<ServedDir>> served_dirs_of_installations() {
    std::vector<std::vector<ServedDir>> out;
    for (const auto& installation : get_all_installations()) {
        fs::path game_dir;
        try {
            game_dir = installation.game_directory_path();
        } catch (const std::exception&) {
            continue;
        }
        auto& dirs = out.emplace_back();
        for (Domain d : kDomains) {
            ServedDir served{game_dir / domain_name(d), std::nullopt};
            // A folder without a context keeps an empty root. It stays in the list all the same,
            // because the statistics need it to recognise installations that no store serves.
            if (auto context = context_for_dir(served.dir)) served.root = context->store->root;
            dirs.push_back(std::move(served));
        }
    }
    return out;
}

// Both roots pass through component_form, so they are compared in one common form and not as they
// happen to be written. Folders without a root never match.
std::vector<fs::path> linked_dirs_from(const std::vector<std::vector<ServedDir>>& served, const fs::path& root) {
    const fs::path key = component_form(root);
    std::vector<fs::path> out;
    for (const auto& dirs : served)
        for (const auto& d : dirs)
            if (d.root && component_form(*d.root) == key) out.push_back(d.dir);
    return out;
}

namespace {

using Clock = std::chrono::system_clock;

// The cast comes before the multiplication so that the product is computed in 64 bits whatever the
// width of time_t: 2 s and 5 ns give 2'000'000'005.
std::int64_t to_nanos(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Removes `path` when it is a stale temporary nobody holds. The status time
// is used, since an intake gives its temporary the source's modification time.
bool remove_if_stale(const fs::path& path, std::int64_t now_nanos) {
    struct stat st{};
    // lstat looks at the entry itself, so a symbolic link fails the regular-file test and is left
    // alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const std::int64_t changed = to_nanos(st.st_ctim);
    // A status time in the future counts as fresh, as after the clock was set back. With the grace
    // of 900 s, a file changed 899 s ago stays and one changed 900 s ago goes on to the lock test.
    if (changed > now_nanos || now_nanos - changed < kSweepGraceSeconds * 1'000'000'000LL) return false;
    // O_NOFOLLOW makes the open fail if a link has taken the file's place since lstat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = false;
    // The age was judged from the path, but the lock is taken on the descriptor. Comparing device
    // and inode ties the two together: a newer file put at this path in between would otherwise be
    // removed on the age of the old one. LOCK_NB makes a held lock mean "leave it" instead of a
    // wait, and the lock lasts until the close, after the unlink.
    struct stat held{};
    // Still the same file, and no writer holds it.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && held.st_dev == st.st_dev &&
        held.st_ino == st.st_ino)
        removed = ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
}

}  // namespace

std::uint64_t remove_stale_temporaries(const fs::path& root, Clock::time_point now) {
    const std::int64_t now_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::uint64_t removed = 0;
    // Looks at a domain folder and one level below it, in subfolders with two-byte names. The
    // error codes end a walk quietly, so a missing or unreadable domain folder just adds nothing.
    const auto visit = [&](const fs::path& dir) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path path = it->path();
            const std::string name = path.filename().string();
            if (is_store_temporary(name)) {
                removed += remove_if_stale(path, now_nanos) ? 1 : 0;
                continue;
            }
            struct stat st{};
            // lstat keeps the walk out of two-character entries that are links to folders
            // elsewhere.
            if (name.size() == 2 && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                std::error_code inner;
                for (fs::directory_iterator f(path, inner); !inner && f != end; f.increment(inner))
                    if (is_store_temporary(f->path().filename().string()))
                        removed += remove_if_stale(f->path(), now_nanos) ? 1 : 0;
            }
        }
    };
    for (Domain d : kDomains) visit(root / domain_name(d));
    if (removed != 0)
        logger()->info("Removed {} unfinished blob writes from the resource store at {}", removed, text::quoted(root));
    return removed;
}

void remove_stale_temporaries_everywhere() {
    const auto now = Clock::now();
    std::vector<fs::path> roots;
    try {
        roots = known_store_roots();
    } catch (const std::exception& e) {
        logger()->warn("Cannot list the resource stores: {}", e.what());
    }
    for (const fs::path& root : roots) {
        std::error_code ec;
        // Testing for the folder first means that a root which has vanished or is not mounted is
        // passed over, not created.
        if (fs::is_directory(root, ec)) remove_stale_temporaries(root, now);
    }
}

namespace {

// Drops the migration marks of content folders that are gone, such as those
// removed installations of earlier builds left: a folder made there again is
// migrated again. A mark whose name is not the folder's own bytes (shown
// lossily) cannot be checked and stays. True when a mark went.
bool forget_marks_of_gone_folders(Store& store) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    // The marks are copied so that the file system checks below run without the index lock, which
    // a slow disk could otherwise hold up for long.
    DigestSet marks;
    {
        const auto index = store.index.lock();
        marks = index->migrated;
    }
    std::vector<std::string> gone;
    for (const auto& prefix : marks) {
        // A mark is the folder's path followed by a colon: "/games/a/mods:" is checked as
        // "/games/a/mods".
        if (!prefix.ends_with(':') || prefix.find(kReplacement) != std::string::npos) continue;
        std::error_code ec;
        const bool present = fs::exists(fs::path(prefix.substr(0, prefix.size() - 1)), ec);
        // exists leaves the error code clear for a path that is plainly absent and sets it when
        // the state cannot be told, for example on a denied permission. Only plain absence drops
        // the mark.
        if (!present && !ec) gone.push_back(prefix);
    }
    if (gone.empty()) return false;
    const auto index = store.index.lock();
    for (const auto& prefix : gone) index->migrated.erase(prefix);
    return true;
}

// Reconciling, and without a download the removal of temporaries, happen before any refusal is
// thrown, so a SweepError does not mean that nothing was done. No blob has been deleted at that
// point, though.
SweepReport sweep_with(Store& store, bool in_flight, const std::vector<std::vector<ServedDir>>& served) {
    const auto dirs = linked_dirs_from(served, store.root);
    // A folder that is gone is still reconciled when it has records to drop.
    const auto recorded = [&store](const fs::path& dir) {
        // Equal iterators mean that no snapshot key starts with the folder's prefix. The lock ends
        // with the lambda, so it is not held while reconcile_domain runs.
        const auto index = store.index.lock();
        const auto [first, last] = records_of(index->snapshots, reconcile_prefix(dir));
        return first != last;
    };

    // One failing folder does not keep the others from being reconciled; the first failure is kept
    // and thrown after the loop. It has to stop the sweep, since files that were not recorded
    // would leave their blobs looking unreferenced.
    std::optional<StoreError> first_failure;
    for (const auto& d : dirs) {
        std::error_code ec;
        if (!fs::is_directory(d, ec) && !recorded(d)) continue;
        try {
            store.reconcile_domain(d);
        } catch (const StoreError& e) {
            if (!first_failure) first_failure = e;
        }
    }
    // Ages are measured from this fixed moment, so blobs do not grow old enough to delete merely
    // because the walk takes long.
    const std::int64_t start = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();

    if (!in_flight) remove_stale_temporaries(store.root, Clock::now());
    // A degraded index may lack references, so deleting by it could take blobs still in use. This
    // test comes first: with a download in flight as well, the caller is told Degraded.
    if (store.degraded.load()) throw SweepError::degraded();
    if (in_flight) throw SweepError::download_in_flight();
    if (first_failure) {
        if (first_failure->kind() == StoreError::Kind::ContentDirMissing)
            throw SweepError::content_dir_missing(first_failure->path());
        throw SweepError::reconcile_failed(first_failure->what(), first_failure->error_class());
    }

    // A blob is kept by a pin, a snapshot record or a link in progress. An entry in resources or
    // uris alone does not keep it.
    std::unordered_set<std::string> referenced;
    {
        const auto index = store.index.lock();
        for (const auto& [key, set] : index->pins) referenced.insert(set.begin(), set.end());
        for (const auto& [key, record] : index->snapshots) referenced.insert(record.sha1);
    }
    {
        const auto inflight = store.inflight.lock();
        for (const auto& [digest, count] : *inflight) referenced.insert(digest);
    }

    constexpr std::int64_t grace = kSweepGraceSeconds * 1'000'000'000LL;
    SweepReport report;
    // Only names whose unlink succeeded are collected, so a blob that could not be deleted keeps
    // its index entry and is tried again by a later sweep.
    std::vector<std::string> reaped;
    for (Domain d : kDomains) {
        for_each_blob(store.root / domain_name(d), [&](int folder, std::string_view raw, const struct stat& st) {
            // The readable form of the name serves for lookups in the index, while unlinkat below
            // gets the raw bytes, as a name that is not valid UTF-8 would not be found by its
            // converted form.
            const std::string name = text::lossy_utf8(raw);
            if (referenced.contains(name)) return;
            const std::int64_t mtime = to_nanos(st.st_mtim);
            // With start at 10'000 s, a blob modified at 9'100 s may go, while those modified at
            // 9'101 s or 10'001 s stay.
            if (mtime > start || start - mtime < grace) return;
            if (::unlinkat(folder, std::string(raw).c_str(), 0) != 0) return;
            ++report.reaped;
            report.reclaimed_bytes += static_cast<std::uint64_t>(st.st_size);
            reaped.push_back(name);
        });
    }
    {
        const auto index = store.index.lock();
        for (const auto& name : reaped) index->resources.erase(name);
        // Drops every URI whose digest has no resource entry, including those orphaned before this
        // sweep. Two URIs of one reaped blob count as two, and uris_pruned can be above zero when
        // nothing was reaped.
        for (auto it = index->uris.begin(); it != index->uris.end();) {
            if (!index->resources.contains(it->second)) {
                it = index->uris.erase(it);
                ++report.uris_pruned;
            } else {
                ++it;
            }
        }
    }
    const bool forgot = forget_marks_of_gone_folders(store);
    if (report.reaped != 0 || report.uris_pruned != 0 || forgot) {
        // flush writes only a dirty index, so the flag must be set first. Forgotten marks alone
        // also cause a write, although the report then shows only zeros.
        store.dirty.store(true);
        store.flush();
    }
    return report;
}

}  // namespace

SweepReport sweep_one_store(Store& store, bool download_in_flight) {
    return sweep_with(store, download_in_flight, served_dirs_of_installations());
}

// A refusal by one store does not stop the next. With a download in flight each store is still
// reconciled, then ends in the warning below.
void sweep_all_stores_best_effort(bool download_in_flight) {
    for (const auto& store : existing_open_stores()) {
        try {
            sweep_one_store(*store, download_in_flight);
        } catch (const std::exception& e) {
            logger()->warn("Skipped resource store sweep at {}: {}", text::quoted(store->root), e.what());
        }
    }
}

boost::asio::awaitable<void> sweep_stale_temporaries() {
    const auto job = [] { remove_stale_temporaries_everywhere(); };
    co_await runtime::spawn_blocking(job);
}

namespace {

boost::asio::awaitable<void> sweep_stores_in_background(bool in_flight) {
    auto job = [in_flight] { sweep_all_stores_best_effort(in_flight); };
    co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace

// A named coroutine rather than a lambda: g++ 12 miscompiles some coroutine
// lambdas handed straight to the runtime.
void start_background_sweep(std::string failure) {
    // any_active is evaluated here, before the task starts, so the sweep works with the state at
    // the time of this call.
    runtime::spawn(sweep_stores_in_background(cancellation::any_active())).detach("installation", std::move(failure));
}

// Unlike the best-effort sweep, this lets a SweepError through to the caller: stores after the
// failing one are not swept, and the totals gathered so far are not returned.
SweepReport sweep_resource_store(bool download_in_flight) {
    SweepReport total;
    for (const auto& store : known_open_stores()) {
        const auto r = sweep_one_store(*store, download_in_flight);
        total.reaped += r.reaped;
        total.reclaimed_bytes += r.reclaimed_bytes;
        total.uris_pruned += r.uris_pruned;
    }
    return total;
}

ResourceStoreStats get_resource_store_stats() {
    const auto stores = known_open_stores();
    // A folder that cannot be opened: the page says so in its own words, by
    // the kind of what stopped it.
    if (stores.empty()) {
        const fs::path primary = primary_store_root();
        const std::string text = fmt::format("Store {} is unavailable", text::quoted(primary));
        // The cause is null if the store opens on this second attempt; the plain file error below
        // then covers the case.
        if (auto cause = store_open_failure(primary)) throw Error(text, cause);
        throw Error(text, ErrorKind::File);
    }
    const auto served = served_dirs_of_installations();
    ResourceStoreStats stats;
    for (const auto& dirs : served) {
        // An installation counts as unlinkable only when none of its content folders has a store;
        // one served folder is enough to leave it out.
        bool any = false;
        for (const auto& d : dirs) any = any || d.root.has_value();
        if (!any) ++stats.unlinkable_installations;
    }
    for (const auto& store : stores) {
        // Restricts the count to folders that installations have now, so records left by a removed
        // installation do not inflate the figures.
        std::unordered_set<std::string> prefixes;
        for (const auto& d : linked_dirs_from(served, store->root)) prefixes.insert(reconcile_prefix(d));
        std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> links;  // size, count
        {
            const auto index = store->index.lock();
            for (const auto& [key, record] : index->snapshots) {
                if (!prefix_in(key, prefixes) || !index->resources.contains(record.sha1)) continue;
                auto [it, fresh] = links.try_emplace(record.sha1, record.size, 0);
                ++it->second.second;
            }
        }
        // A blob of 10 MB recorded in three places adds 30 MB to the logical size and 20 MB to the
        // reclaimed size. The count is at least 1, since each entry is incremented as soon as it
        // is made, so the subtraction cannot wrap.
        for (const auto& [digest, entry] : links) {
            stats.logical_bytes += entry.first * entry.second;
            stats.reclaimed_bytes += entry.first * (entry.second - 1);
        }
        // This counts the blobs on disk, referenced or not, so the physical size also includes
        // those that await a sweep.
        for (Domain d : kDomains)
            for_each_blob(store->root / domain_name(d), [&](int, std::string_view, const struct stat& st) {
                ++stats.file_count;
                stats.physical_bytes += static_cast<std::uint64_t>(st.st_size);
            });
    }
    stats.store_count = stores.size();
    return stats;
}

fs::path legacy_store_dir() {
    return config::folders::FILE_UTIL->launcher_dir / "store";
}

void migrate_legacy_store() {
    const fs::path legacy = legacy_store_dir();
    const fs::path target = primary_store_root();
    std::error_code ec;
    if (!fs::is_directory(legacy, ec)) return;
    // symlink_status reports a missing target through ec, so no error means that something is
    // there, even a dangling link, and the legacy store stays where it is.
    if ((void)fs::symlink_status(target, ec), !ec) return;
    // A failure here needs no check of its own: the rename then fails too and overwrites ec with
    // its own result.
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    // A rename cannot cross file systems. If the target lies on another one, it fails and the
    // legacy folder remains whole.
    fs::rename(legacy, target, ec);
    if (ec)
        logger()->warn("Could not migrate legacy resource store from {} to {} (left in place): {}", text::quoted(legacy),
                       text::quoted(target), text::os_error(ec));
    else
        logger()->info("Migrated legacy resource store from {} to {}", text::quoted(legacy), text::quoted(target));
}

std::optional<LegacyStoreInfo> get_legacy_store_info() {
    const fs::path legacy = legacy_store_dir();
    std::error_code ec;
    if (!fs::is_directory(legacy, ec)) return std::nullopt;
    return LegacyStoreInfo{text::display(legacy), paths::dir_size(legacy)};
}

void delete_legacy_store() {
    // remove_tree never follows a link, the legacy folder itself included.
    const fs::path legacy = legacy_store_dir();
    if (const int rc = paths::remove_tree(legacy); rc != 0) throw os_failure("Failed to remove", legacy, rc);
}

}  // namespace wrenfold::installation::resource_store
