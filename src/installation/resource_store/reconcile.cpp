#include "installation/resource_store/reconcile.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "installation/resource_store/placement.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/folder_entries.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/task.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::resource_store {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kArea = "installation::resource_store";

bool skipped_name(const std::string& name) {
    return !text::is_valid_utf8(name) || name.starts_with('.') || name == "index.json" || name == "index.lock";
}

std::uint64_t mtime_ms_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

std::string key_text(const fs::path& rel) {
    std::string out = text::display(rel);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Calls on_file(path, rel) for each file under `dir`, depth first. With
// `strict`, a folder or entry that cannot be read throws; else it is skipped.
template <class F>
void walk(const fs::path& dir, bool skip_names, bool strict, F&& on_file) {
    std::vector<fs::path> stack{fs::path()};
    while (!stack.empty()) {
        const fs::path rel = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir / rel, ec), end;
        if (ec) {
            if (strict) throw IoError(ec, fmt::format("{}: {}", text::display(dir / rel), text::os_error(ec)));
            continue;
        }
        for (; it != end; it.increment(ec)) {
            const std::string name = it->path().filename().native();
            if (skip_names && skipped_name(name)) continue;
            const fs::path child = rel.empty() ? fs::path(name) : rel / name;
            std::error_code type_ec;
            if (it->is_directory(type_ec))
                stack.push_back(child);
            else
                on_file(it->path(), child);
        }
        if (ec && strict) throw IoError(ec, fmt::format("{}: {}", text::display(dir / rel), text::os_error(ec)));
    }
}

}  // namespace

namespace {

[[noreturn]] void folder_read_failed(int code, const fs::path& dir, const fs::path& rel) {
    const std::error_code ec(code, std::system_category());
    throw IoError(ec, fmt::format("{}: {}", text::display(dir / rel), text::os_error(ec)));
}

// walk() for reconciliation, strict and with the store's names skipped, that
// gives each file's stat (links followed): one fstatat per entry, none for an
// entry the folder's listing already types as a folder. `top`, when given, is
// the content folder's own entries as a caller read them already.
template <class F>
void walk_stat(const fs::path& dir, const std::vector<paths::FolderEntry>* top, F&& on_file) {
    std::vector<fs::path> stack{fs::path()};
    while (!stack.empty()) {
        const fs::path rel = std::move(stack.back());
        stack.pop_back();
        std::optional<std::vector<paths::FolderEntry>> read;
        const std::vector<paths::FolderEntry>* entries = rel.empty() ? top : nullptr;
        if (!entries) {
            int code = 0;
            read = paths::read_folder(rel.empty() ? dir : dir / rel, &code);
            if (!read) folder_read_failed(code, dir, rel);
            entries = &*read;
        }
        for (const paths::FolderEntry& e : *entries) {
            if (skipped_name(e.name)) continue;
            fs::path child = rel.empty() ? fs::path(e.name) : rel / e.name;
            if (e.is_folder) {
                stack.push_back(std::move(child));
                continue;
            }
            if (e.stat_error != 0) throw_os_error(e.stat_error, dir / child);
            on_file(std::move(child), e.st);
        }
    }
}

}  // namespace

ReconcileReport Store::reconcile_domain(const fs::path& content_dir, const std::vector<paths::FolderEntry>* top) {
    Store& store = *this;
    std::error_code ec;
    if (!fs::is_directory(content_dir, ec)) throw StoreError::content_dir_missing(content_dir);
    const std::string prefix = reconcile_prefix(content_dir);
    struct Found {
        std::string key;
        fs::path rel;
        std::uint64_t size;
        std::uint64_t mtime;
        bool known = false;
    };
    std::vector<Found> found;
    std::vector<std::pair<std::string, IndexedFile>> records;
    ReconcileReport report;
    try {
        walk_stat(content_dir, top, [&](fs::path rel, const struct stat& st) {
            std::string key = prefix + key_text(rel);
            found.push_back({std::move(key), std::move(rel), static_cast<std::uint64_t>(st.st_size), mtime_ms_of(st)});
        });
        // One look at the index for every file; only the new and changed
        // ones are hashed, outside the lock.
        std::vector<Found*> stale;
        {
            const auto index = store.index.lock();
            const auto& snapshots = index->snapshots;
            for (auto& f : found) {
                const auto it = snapshots.find(f.key);
                f.known = it != snapshots.end();
                if (f.known && it->second.size == f.size && it->second.mtime_ms == f.mtime) continue;
                stale.push_back(&f);
            }
        }
        records.reserve(stale.size());
        for (Found* f : stale) {
            records.emplace_back(f->key, IndexedFile{hash_file(content_dir / f->rel), f->size, f->mtime});
            ++(f->known ? report.changed : report.added);
            ++report.hashed;
        }
    } catch (const StoreError&) {
        throw;
    } catch (const std::exception& e) {
        throw StoreError::io(e);
    }
    std::unordered_set<std::string_view> seen;
    seen.reserve(found.size());
    for (const auto& f : found) seen.insert(f.key);
    const auto index = store.index.lock();
    auto& snapshots = index->snapshots;
    for (auto& [key, record] : records) snapshots.insert_or_assign(std::move(key), std::move(record));
    // Only this folder's records are visited, however many others the store holds.
    auto [it, last] = records_of(snapshots, prefix);
    while (it != last) {
        if (!seen.contains(it->first)) {
            it = snapshots.erase(it);
            ++report.removed;
        } else {
            ++it;
        }
    }
    if (report.added + report.changed + report.removed != 0) store.dirty.store(true);
    return report;
}

MigrationsAttempted& MIGRATIONS_ATTEMPTED() {
    static MigrationsAttempted attempted;
    return attempted;
}

// One migration of a content folder, from its start until it has ended.
struct Migration {
    Migration(fs::path dir, std::string key) : content_dir(std::move(dir)), prefix(std::move(key)) {}
    const fs::path content_dir;
    const std::string prefix;
    std::atomic<bool> stop{false};
    bool begun = false;  // under MIGRATIONS_ATTEMPTED().mutex
};

namespace {

std::mutex probe_mutex;
std::shared_ptr<MigrationProbe>& probe_slot() {
    static auto* probe = new std::shared_ptr<MigrationProbe>;  // never destroyed: detached migrations ask it
    return *probe;
}
std::shared_ptr<MigrationProbe> current_probe() {
    std::lock_guard lock(probe_mutex);
    return probe_slot();
}

// Whether the migration `m` still stands for its folder.
bool still_running(const MigrationsAttempted& a, const std::shared_ptr<Migration>& m) {
    const auto it = a.running.find(m->prefix);
    return it != a.running.end() && it->second == m;
}

// True when the migration may begin: nobody asked it to stop before.
bool begin_migration(const std::shared_ptr<Migration>& m) {
    auto& a = MIGRATIONS_ATTEMPTED();
    std::lock_guard lock(a.mutex);
    if (m->stop.load()) return false;
    m->begun = true;
    return true;
}

// Takes the migration off the running list and tells whoever waits for it.
void end_migration(const std::shared_ptr<Migration>& m) {
    auto& a = MIGRATIONS_ATTEMPTED();
    {
        std::lock_guard lock(a.mutex);
        if (!still_running(a, m)) return;
        a.running.erase(m->prefix);
    }
    a.ended.notify_all();
}

// Ends the migration's entry however its task ends, also when the task is
// dropped before it ran.
struct MigrationTicket {
    explicit MigrationTicket(std::shared_ptr<Migration> m) : migration(std::move(m)) {}
    MigrationTicket(const MigrationTicket&) = delete;
    MigrationTicket& operator=(const MigrationTicket&) = delete;
    ~MigrationTicket() { end_migration(migration); }
    std::shared_ptr<Migration> migration;
};

}  // namespace

void replace_migration_probe(std::shared_ptr<MigrationProbe> probe) {
    std::lock_guard lock(probe_mutex);
    probe_slot() = std::move(probe);
}

void settle_migrations(const std::vector<fs::path>& content_dirs, MigrationEnd how) {
    auto& a = MIGRATIONS_ATTEMPTED();
    std::vector<std::shared_ptr<Migration>> waited;
    {
        std::lock_guard lock(a.mutex);
        for (const auto& dir : content_dirs) {
            const std::string prefix = reconcile_prefix(dir);
            // A listing of a folder about to go starts nothing there any more.
            if (how == MigrationEnd::Stop) a.prefixes.insert(prefix);
            const auto it = a.running.find(prefix);
            if (it == a.running.end()) continue;
            std::shared_ptr<Migration> m = it->second;
            if (!m->begun) {
                // Not on a thread yet: it gives up, and nothing waits for a thread to free.
                m->stop.store(true);
                a.running.erase(it);
                if (how == MigrationEnd::Wait) a.prefixes.erase(prefix);
                continue;
            }
            if (how == MigrationEnd::Stop) m->stop.store(true);
            waited.push_back(std::move(m));
        }
    }
    if (waited.empty()) return;
    if (const auto probe = current_probe())
        for (const auto& m : waited) probe->waiting(m->content_dir);
    std::unique_lock lock(a.mutex);
    a.ended.wait(lock, [&] {
        return std::none_of(waited.begin(), waited.end(), [&](const auto& m) { return still_running(a, m); });
    });
}

void forget_migrations(const std::vector<fs::path>& content_dirs) {
    auto& a = MIGRATIONS_ATTEMPTED();
    std::lock_guard lock(a.mutex);
    for (const auto& dir : content_dirs) {
        const std::string prefix = reconcile_prefix(dir);
        // One a late listing began meanwhile keeps its entry until it has ended.
        if (!a.running.contains(prefix)) a.prefixes.erase(prefix);
    }
}

namespace {

// Starts the folder's one-time migration through `context`, unless the
// folder is marked migrated or one was started in this run.
void begin_first_migration(const fs::path& content_folder, const StoreContext& context) {
    const auto domain = domain_named(content_folder.filename().native());
    if (!domain) return;
    const std::string prefix = reconcile_prefix(content_folder);
    {
        const auto index = context.store->index.lock();
        if (index->migrated.contains(prefix)) return;
    }
    std::shared_ptr<Migration> migration;
    {
        auto& attempted = MIGRATIONS_ATTEMPTED();
        std::lock_guard lock(attempted.mutex);
        if (!attempted.prefixes.insert(prefix).second) return;
        migration = std::make_shared<Migration>(content_folder, prefix);
        attempted.running.insert_or_assign(prefix, migration);
    }
    spawn_migration_if_pending(content_folder, context, *domain, std::move(migration));
}

}  // namespace

ReconcileReport reconcile_installation_resources(const fs::path& content_folder,
                                                 const std::vector<paths::FolderEntry>* entries) {
    auto context = context_for_dir(content_folder);
    if (!context) return {};
    ReconcileReport report;
    try {
        report = context->store->reconcile_domain(content_folder, entries);
    } catch (const std::exception& e) {
        logger()->warn("Failed to reconcile {}: {}", text::quoted(content_folder), e.what());
        return {};
    }
    begin_first_migration(content_folder, *context);
    return report;
}

void start_migration(const fs::path& content_folder) {
    if (auto context = context_for_dir(content_folder)) begin_first_migration(content_folder, *context);
}

namespace {

// The jobs are named locals: g++ 12 destroys a lambda temporary inside a
// co_await expression twice.
awaitable<void> run_migration(fs::path dir, StoreContext context, Domain domain,
                              std::shared_ptr<MigrationTicket> ticket) {
    auto job = [dir = std::move(dir), context = std::move(context), domain, ticket] {
        const auto& m = ticket->migration;
        if (begin_migration(m)) migrate_content_dir(dir, context, domain, m->stop);
        // Whoever waits goes on now, not once this task is gone.
        end_migration(m);
    };
    co_await runtime::spawn_blocking(std::move(job));
}

// The change time is part of it: a rewrite in place that keeps the size and
// sets the old modification time back still counts as a change.
struct FileState {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    struct timespec ctime;
    bool operator==(const FileState& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

std::optional<FileState> regular_file_state(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileState{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The same file still, once moved: a rename sets the change time.
bool same_file_moved(const std::optional<FileState>& now, const FileState& was) {
    return now && now->dev == was.dev && now->ino == was.ino && now->size == was.size &&
           now->mtime.tv_sec == was.mtime.tv_sec && now->mtime.tv_nsec == was.mtime.tv_nsec;
}

[[noreturn]] void changed_meanwhile() {
    throw IoError(std::make_error_code(std::errc::resource_unavailable_try_again),
                  "the file changed while it was read");
}

// Puts the blob's link in place of `path` only while `path` is the file that
// was hashed (`hashed`): a player's file put there meanwhile is never lost
// under the old bytes. The link is exchanged with the file, and what came
// out is put back when it is not the hashed one. Throws IoError.
void link_in_place_of(const StoreContext::Link& link, const fs::path& blob, const fs::path& path,
                      const FileState& hashed) {
    const fs::path temp = path.parent_path() / paths::unique_temp_name(".wf-link-");
    link(blob, temp);
    const auto drop_temp = [&temp] { ::unlink(temp.c_str()); };
    if (regular_file_state(path) != hashed) {
        drop_temp();
        changed_meanwhile();
    }
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
        const int err = errno;
        // A file system that cannot exchange gets the one rename after the last look.
        if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
            if (::rename(temp.c_str(), path.c_str()) == 0) return;
            const int rename_err = errno;
            drop_temp();
            throw_os_error(rename_err, path);
        }
        drop_temp();
        throw_os_error(err, path);
    }
    // `temp` holds what stood at `path` now.
    if (same_file_moved(regular_file_state(temp), hashed)) {
        drop_temp();
        return;
    }
    // Put back over the link.
    if (::rename(temp.c_str(), path.c_str()) != 0)
        logger()->error("Failed to put {} back from {}: {}", text::quoted(path), text::quoted(temp),
                        text::os_error(errno));
    changed_meanwhile();
}

}  // namespace

void spawn_migration_if_pending(const fs::path& content_dir, StoreContext context, Domain domain,
                                std::shared_ptr<Migration> migration) {
    auto ticket = std::make_shared<MigrationTicket>(std::move(migration));
    runtime::spawn(run_migration(content_dir, std::move(context), domain, std::move(ticket)))
        .detach(std::string(kArea), "Resource store migration failed: {}");
}

void migrate_content_dir(const fs::path& content_dir, const StoreContext& context, Domain domain,
                         const std::atomic<bool>& stop) {
    std::uint64_t placed = 0, failed = 0, unlinkable = 0;
    bool stopped = false;
    const auto probe = current_probe();
    walk(content_dir, true, false, [&](const fs::path& path, const fs::path&) {
        stopped = stopped || stop.load();
        if (stopped) return;
        if (!path.has_parent_path()) return;
        // Only archives are shared; anything else stays as it is.
        const auto before = regular_file_state(path);
        if (!before || !is_shared_archive(path)) return;
        if (!context.is_linkable(path.parent_path())) {
            ++unlinkable;
            return;
        }
        std::string digest;
        try {
            digest = context.intake(domain, PlacementSource::from_path(path));
        } catch (const std::exception& e) {
            ++failed;
            logger()->warn("Failed to ingest {} during migration: {}", text::quoted(path), e.what());
            return;
        }
        // A file rewritten while it was hashed is left for the next run.
        if (regular_file_state(path) != before) {
            ++failed;
            logger()->warn("Failed to relink {} during migration: {}", text::quoted(path),
                           "the file changed while it was read");
            return;
        }
        if (probe) probe->relinking(path);
        // A copy or removal of the folder may have asked for the stop meanwhile.
        stopped = stop.load();
        if (stopped) return;
        try {
            StoreContext relinking = context;
            relinking.link = [&context, &before](const fs::path& blob, const fs::path& destination) {
                link_in_place_of(context.link, blob, destination, *before);
            };
            relinking.attach(domain, digest, path);
            ++placed;
        } catch (const std::exception& e) {
            ++failed;
            logger()->warn("Failed to relink {} during migration: {}", text::quoted(path), e.what());
        }
    });
    // A folder gone meanwhile (its installation removed) is no migrated folder.
    std::error_code ec;
    if (failed == 0 && unlinkable == 0 && !stopped && fs::is_directory(content_dir, ec)) {
        const auto index = context.store->index.lock();
        index->migrated.insert(reconcile_prefix(content_dir));
        context.store->write_through(*index);
    }
    if (placed + failed + unlinkable != 0)
        logger()->info("Migrated {} into the resource store: {} placed, {} failed, {} unlinkable",
                       text::quoted(content_dir), placed, failed, unlinkable);
}

std::optional<DomainStore> DomainStore::for_game_dir(const fs::path& game_dir, Domain domain) {
    auto context = context_for_dir(game_dir / domain_name(domain));
    if (!context) return std::nullopt;
    return DomainStore{std::move(*context), domain};
}

void DomainStore::pin_all(const std::string& key, const std::vector<std::string>& digests) const {
    Store& store = *context.store;
    const auto index = store.index.lock();
    auto& set = index->pins[key];
    for (const auto& d : digests) set.insert(d);
    store.write_through(*index);
}

void Store::unpin_exact(const std::string& key) {
    const auto locked = index.lock();
    locked->pins.erase(key);
    write_through(*locked);
}

}  // namespace wrenfold::installation::resource_store
