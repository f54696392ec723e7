/*
 * Puts a snapshot's files back into a game directory so that an interrupted or failed restore can
 * be undone. Each live entry is renamed to a backup beside it and the snapshot's copy takes its
 * place, while a journal entry on disk lists every step before it is made. Once all entries are
 * in, the journal is marked committed and the backups are deleted; before that point a failure
 * reverts the swaps. restore_blocking then writes the restored version fields to the registry and
 * finishes the journal entry only after that save.
 */
#include "installation/snapshot/restore.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "config/folders.hpp"
#include "installation/registry.hpp"
#include "installation/resource_store/store.hpp"
#include "installation/snapshot/create.hpp"
#include "installation/snapshot/logger.hpp"
#include "installation/snapshot/restore_journal.hpp"
#include "platform/document/document.hpp"
#include "platform/download/part_file.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/journal/journal.hpp"
#include "platform/paths/dir_size.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::snapshot {

namespace fs = std::filesystem;
using boost::asio::awaitable;

// A link counts by itself, even when its target is gone. A path whose status cannot be read counts
// as absent.
bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool is_plain_name(std::string_view name) {
    // The length 3 is given so that the zero byte belongs to the searched set; without it the
    // literal would end before that byte.
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

namespace {

constexpr std::string_view kLockFile = ".wrenfold-modpack.json";

bool is_relative_inside(std::string_view path) {
    if (path.empty()) return false;
    std::size_t start = 0;
    // With <= a trailing slash is caught: for "a/" the second round starts at 2, the size, and
    // finds an empty part, which is refused. A leading or doubled slash gives an empty part too.
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        if (!is_plain_name(path.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

// These names come from a file and are joined to the game directory and the snapshot folder, so
// none may lead out of them. Captured entries are single names, while mod paths may have several
// parts.
void check_paths(const Snapshot& s) {
    for (const auto& name : s.captured)
        if (!is_plain_name(name))
            throw Error(fmt::format("Snapshot manifest invalid: captured entry {}", text::quoted(std::string_view(name))),
                        ErrorKind::Damaged);
    for (const auto& e : s.mod_manifest)
        if (!is_relative_inside(e.path))
            throw Error(fmt::format("Snapshot manifest invalid: mod path {}", text::quoted(std::string_view(e.path))),
                        ErrorKind::Damaged);
}

// A link, a missing entry or an unreadable size counts as 0, so it shows up as a shortfall in the
// total.
std::uint64_t entry_size(const fs::path& path) {
    std::error_code ec;
    const auto type = fs::symlink_status(path, ec).type();
    if (type == fs::file_type::directory) return paths::dir_size(path);
    if (type != fs::file_type::regular) return 0;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// The copies hold the bytes the manifest counted (a copy that lost its data
// to a power cut shows as too short), and the lock copy its recorded size.
void check_copies(const Snapshot& s, const fs::path& files, const std::vector<std::string>& entries,
                  bool rebuild_mods) {
    std::uint64_t total = 0;
    for (const auto& name : entries)
        if (!(rebuild_mods && name == "mods")) total += entry_size(files / name);
    // Mods that are rebuilt count with their manifest sizes, since a stored one has no copy under
    // "files". With 300 bytes of copied config and mods listed at 700, the total must be 1000.
    if (rebuild_mods)
        for (const auto& e : s.mod_manifest) total += e.size;
    // A manifest without the total (0) is checked entry by entry only.
    if (s.size_bytes != 0 && total != s.size_bytes)
        throw Error(fmt::format("its copies hold {} bytes of the {} it recorded", total, s.size_bytes), ErrorKind::Damaged);
    if (s.lock_size && entry_size(files / kLockFile) != *s.lock_size)
        throw Error(fmt::format("its copy of {} is damaged", kLockFile), ErrorKind::Damaged);
}

void revert_all(std::vector<DirSwap>& swaps) {
    for (auto& s : swaps) std::move(s).revert();
    // Cleared so that no swap can be reverted twice; a second revert would remove the entry just
    // put back.
    swaps.clear();
}

}  // namespace

void remove_entry(const fs::path& path) { (void)paths::remove_tree(path); }

// Sets the live entry aside and copies the source into its place. Without a source the target
// stays absent, which is how an entry the snapshot does not hold is restored. The result must be
// ended with commit or revert.
DirSwap DirSwap::apply(const fs::path& target, const std::optional<fs::path>& source) {
    DirSwap swap{target, std::nullopt};
    const fs::path backup = rollback_path(target);
    clear_rollback_path(target);
    if (exists_no_follow(target)) {
        std::error_code ec;
        fs::rename(target, backup, ec);
        if (ec) throw os_failure("", target, ec);
        // Set only once the rename is done. An empty backup tells revert that nothing was there
        // before, so it just removes the target.
        swap.backup = backup;
    }
    if (source) {
        try {
            copy_entry(*source, target);
        } catch (const fs::filesystem_error& e) {
            // The caller has no swap to revert yet, so the partial copy is removed and the backup
            // put back here. A temporary is used because revert can only be called on an rvalue.
            DirSwap(swap).revert();
            throw Error(text::os_error(e.code()), classify(e));
        }
    }
    return swap;
}

void DirSwap::commit() && {
    if (backup) remove_entry(*backup);
}

void DirSwap::revert() && {
    // The new content goes first, because a folder cannot be renamed onto one that is not empty.
    // If the rename then fails, the backup keeps its name, and revert_all_checked sees it there.
    remove_entry(target);
    if (backup) {
        std::error_code ec;
        fs::rename(*backup, target, ec);
        if (ec) logger()->warn("Failed to put back {}: {}", text::quoted(target), text::os_error(ec));
    }
}

namespace {

// A restore whose file work is done and committed; its record is kept until
// the installation's record is saved too.
struct Committed {
    RestoredFields fields;
    journal::Entry entry;
};

// True when every swap is back as before: no backup is left.
bool revert_all_checked(std::vector<DirSwap>& swaps) {
    // Copied beforehand, as revert_all empties the swaps.
    std::vector<fs::path> backups;
    for (const auto& s : swaps)
        if (s.backup) backups.push_back(*s.backup);
    revert_all(swaps);
    return std::none_of(backups.begin(), backups.end(), exists_no_follow);
}

// Runs in a fixed order: check the snapshot, begin the journal, swap the plain entries, swap the
// mods, sync, mark as committed, delete the backups. The journal entry is returned unfinished, and
// the caller decides when it may go.
Committed restore_files(const fs::path& game_dir, const fs::path& root, const std::optional<DomainStore>& store,
                        const Snapshot& snapshot, const BlobFinder& find_blob,
                        const std::vector<fs::path>& sibling_mods, RestoreRecord record) {
    check_snapshot_id(snapshot.id);
    check_paths(snapshot);
    const fs::path files = snapshot_dir_at(root, snapshot.installation_id, snapshot.id) / "files";
    // A manifest that lists no captured entries falls back to the set capture_set gives for its
    // saves flag.
    const auto entries = snapshot.captured.empty() ? capture_set({}, snapshot.includes_saves) : snapshot.captured;
    // With a mod manifest "mods" is assembled file by file; without one it is swapped like any
    // other entry.
    const bool rebuild_mods = !snapshot.mod_manifest.empty();

    // Checked before anything is set aside: a damaged snapshot is refused
    // and the live files stay.
    ResolvedMods resolved;
    if (rebuild_mods)
        resolved = resolve_mods_blocking(snapshot.mod_manifest, files / "mods", game_dir / "mods", store, find_blob,
                                         sibling_mods);
    try {
        check_copies(snapshot, files, entries, rebuild_mods);
    } catch (const std::exception& e) {
        logger()->error("Snapshot {} of {} is damaged: {}", snapshot.id, snapshot.installation_id, e.what());
        throw Error(fmt::format("{}|Snapshot {}: {}", kDamagedSnapshot, snapshot.id, e.what()), ErrorKind::Damaged);
    }

    // The lock file is swapped like the folders, so that it never names
    // another pack version than the mods hold.
    // Each name once: a second swap of one entry would clear the first one's backup.
    std::vector<std::string> names;
    const auto add = [&names](std::string_view name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    };
    for (const auto& name : entries)
        if (!(rebuild_mods && name == "mods")) add(name);
    add(kLockFile);

    record.game_dir = game_dir.string();
    record.snapshot_id = snapshot.id;
    journal::Entry entry = journal::Entry::begin(config::folders::operations_dir(), kRestoreKind, record);

    std::vector<DirSwap> swaps;
    const auto undo = [&](bool mods_back) {
        // The revert stands on the left so that it runs even when mods_back is false; only
        // finishing the entry depends on both.
        if (revert_all_checked(swaps) && mods_back) entry.finish();
        // Else the record stays, and the next start puts back what is left.
    };
    // Written before the entry is touched; a leftover at its backup name that
    // no record explains is moved aside first, so that a backup there after a
    // kill is always this restore's.
    const auto begin_step = [&](const std::string& name) {
        const fs::path target = game_dir / name;
        clear_rollback_path(target);
        // The flag keeps whether the entry existed before the swap, which cannot be told from the
        // disk once the target has been replaced.
        record.steps.push_back({name, exists_no_follow(target)});
        entry.update(record);
    };

    for (const auto& name : names) {
        // Stays empty when the snapshot has no copy. A live "config" it does not hold is then
        // renamed to its backup, nothing is copied, and the commit deletes the backup.
        std::optional<fs::path> source;
        if (name == kLockFile) {
            std::error_code ec;
            if (fs::is_regular_file(files / name, ec)) source = files / name;
        } else if (exists_no_follow(files / name)) {
            source = files / name;
        }
        try {
            begin_step(name);
            swaps.push_back(DirSwap::apply(game_dir / name, source));
        } catch (const std::exception& e) {
            // The mods have not been touched at this point, so the swaps alone decide whether
            // everything is back.
            undo(true);
            throw SubjectError(fmt::format("Failed to restore {}: {}", name, e.what()), classify(e), name);
        }
    }
    if (rebuild_mods) {
        const fs::path mods = game_dir / "mods";
        try {
            begin_step("mods");
        } catch (...) {
            undo(true);
            throw;
        }
        try {
            const bool moved = materialize_mods_blocking(mods, files / "mods", resolved, store);
            // Recorded as an ordinary swap, so that the mods are committed or reverted together
            // with the other entries.
            swaps.push_back(DirSwap{mods, moved ? std::optional(rollback_path(mods)) : std::nullopt});
        } catch (...) {
            // The failed step is not in swaps, so its state is read from the disk. begin_step
            // cleared the backup name, so a backup there now is the old mods folder, not yet put
            // back, and the journal entry must stay.
            undo(!exists_no_follow(rollback_path(mods)));
            throw;
        }
    }

    RestoredFields fields{snapshot.version, snapshot.version_type, snapshot.modloader, snapshot.linked_modpack,
                          snapshot.mods_count};
    // The flag and the new fields are written by one update, so a record marked committed also
    // carries what the installation's record has to become.
    record.committed = true;
    record.after = fields;
    try {
        // What was put in is on disk before the backups may go.
        const fs::path synced[] = {game_dir};
        // Must come before the update: a committed record on disk while the copies are not could
        // let the backups go with nothing whole in their place.
        download::sync_file_systems(synced);
        entry.update(record);
    } catch (...) {
        undo(true);
        throw;
    }
    // The commit point: from here on the restore is finished, never undone.
    for (auto& s : swaps) std::move(s).commit();
    return {std::move(fields), std::move(entry)};
}

}  // namespace

RestoredFields RestoredFields::of(const Installation& installation) {
    return {installation.version, installation.version_type, installation.modloader, installation.linked_modpack,
            installation.mods_count};
}

// Must cover the same fields as of. The installation's other fields keep their present values.
void RestoredFields::apply_to(Installation& installation) const {
    installation.version = version;
    installation.version_type = version_type;
    installation.modloader = modloader;
    installation.linked_modpack = linked_modpack;
    installation.mods_count = mods_count;
}

// Restores the files alone, without the installation lock or the registry. No record is left to
// save, so the journal entry is finished at once.
RestoredFields restore_at_blocking(const fs::path& game_dir, const fs::path& root, const std::optional<DomainStore>& store,
                                   const Snapshot& snapshot, const BlobFinder& find_blob,
                                   const std::vector<fs::path>& sibling_mods) {
    Committed done = restore_files(game_dir, root, store, snapshot, find_blob, sibling_mods, {});
    done.entry.finish();
    return std::move(done.fields);
}

Installation restore_blocking(const std::string& installation_id, const std::string& snapshot_id) {
    check_snapshot_id(snapshot_id);
    const Installation installation = find_installation(installation_id);
    const fs::path game_dir = installation.game_directory_path();
    std::optional<Committed> done;
    {
        // Held for reading the manifest and the file work; it is released at the end of this
        // block, before the registry record is changed.
        auto held = lock_installation(installation_id);
        std::string text;
        try {
            text = paths::read_file(snapshot_dir(installation_id, snapshot_id) / "manifest.json");
        } catch (const std::exception& e) {
            throw Error(fmt::format("Snapshot manifest unreadable: {}", e.what()), classify(e));
        }
        Snapshot snapshot;
        try {
            snapshot = json::from_text<Snapshot>(text);
        } catch (const std::exception& e) {
            throw Error(fmt::format("Snapshot manifest invalid: {}", e.what()), classify(e));
        }
        const auto store = DomainStore::for_game_dir(game_dir, resource_store::Domain::Mods);
        std::vector<fs::path> siblings;
        for (const auto& dir : sibling_game_dirs(installation_id)) siblings.push_back(dir / "mods");
        RestoreRecord record;
        record.installation_id = installation_id;
        // The fields as they were go into the journal before the first file is touched.
        record.before = RestoredFields::of(installation);
        done.emplace(restore_files(game_dir, snapshots_root(), store, snapshot, &resource_store::find_stored_blob,
                                   siblings, std::move(record)));
    }
    logger()->info("Restored {} from snapshot {}", installation_id, snapshot_id);

    // Until the record is saved the journal stays, and the next start writes it.
    // The files are back whatever follows: the answer says so.
    try {
        auto registry = lock_registry();
        if (!registry) throw Error(std::string(kNotInitialized));
        auto& list = (*registry)->installations;
        const auto it =
            std::find_if(list.begin(), list.end(), [&](const Installation& i) { return i.id == installation_id; });
        if (it == list.end()) {
            // The installation is gone from the registry, so no record is left to bring up to date
            // and the journal entry has no more use.
            done->entry.finish();
            throw installation_not_found(installation_id);
        }
        done->fields.apply_to(*it);
        Installation copy = *it;
        // Saved before the entry is finished. If the save throws, the entry still holds the new
        // fields.
        document::save(**registry);
        done->entry.finish();
        return copy;
    } catch (...) {
        // Carries the cause in a type of its own, so that callers can tell it from a failure that
        // left the old files in place.
        throw RestoredUnrecorded(std::current_exception());
    }
}

awaitable<Installation> restore(std::string installation_id, std::string snapshot_id) {
    // The job owns both ids, so they outlive the caller's arguments while it runs.
    auto job = [id = std::move(installation_id), sid = std::move(snapshot_id)] { return restore_blocking(id, sid); };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace wrenfold::installation::snapshot
