/*
 * Moves an installation to another version of its modpack, or installs the same one again, and at
 * start-up deals with updates that were cut short. An update first prepares the archive without
 * touching the game directory, then takes a snapshot if those are enabled, opens a journal record
 * and changes the files; a failure after that restores the snapshot. The phase in the record,
 * together with the pack lock in the game directory, tells recovery how far an update got.
 * Recovery completes a finished update, else rolls it back, else carries it on from the staged
 * archive, and as a last resort offers the rollback to the player.
 */
#include "modification/modpacks/update.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cancellation/cancellation.hpp"
#include "config/folders.hpp"
#include "installation/busy.hpp"
#include "installation/commands.hpp"
#include "installation/snapshot/create.hpp"
#include "installation/snapshot/pending.hpp"
#include "installation/snapshot/records.hpp"
#include "installation/snapshot/restore.hpp"
#include "installation/snapshot/restore_journal.hpp"
#include "modification/content_download.hpp"
#include "modification/modpacks/contents.hpp"
#include "modification/modpacks/fetch.hpp"
#include "modification/modpacks/lock.hpp"
#include "modification/modpacks/logger.hpp"
#include "modification/modpacks/mods_dir.hpp"
#include "modification/modpacks/staging.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/journal/journal.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"
#include "platform/zip/reader.hpp"

namespace wrenfold::modification::modpacks {

namespace {

namespace fs = std::filesystem;
namespace snapshot = installation::snapshot;
using installation::model::Installation;

// The steps of an update are marked with the installation id; their end is not.
void emit(const std::string& id, const std::string& name, const char* phase, bool with_installation,
          std::vector<content::SkippedFile> skipped = {}) {
    content::emit_mod_phase(id, name, phase, with_installation ? std::optional(id) : std::nullopt,
                            std::move(skipped));
}

// Everything the changing stage needs, read in advance. apply_stage borrows it by reference, so
// the owner has to keep it until that coroutine has ended.
struct Prepared {
    ModpackMeta meta;
    zip::Archive archive;
    PackContents contents;
};

// Reads and downloads only; the game directory is not touched.
awaitable<Prepared> prepare(const std::string& id, const LinkedModpack& linked, const std::string& target_version,
                            const cancellation::CancelWatch& cancel) {
    std::optional<ModpackMeta> meta;
    fs::path archive_path;
    // A hit means that planning already fetched this very version, and the download is skipped.
    if (auto staged = take_staged(id, target_version)) {
        meta = std::move(staged->first);
        archive_path = std::move(staged->second);
    } else {
        const fs::path dir = staging_dir(id);
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw os_failure("Failed to create", dir, ec);
        // The archive about to be replaced is no longer the one "staged.json" describes.
        fs::remove(staged_manifest(id), ec);
        archive_path = dir / kArchiveName;
        FetchRequest request{linked.source, linked.project_id, id, linked.name, archive_path, cancel, target_version};
        auto fetching = fetch_archive(std::move(request));
        meta = co_await std::move(fetching);
    }
    const std::string source = linked.source;
    const auto open = [source, archive_path] { return open_pack_archive(source, archive_path); };
    zip::Archive archive = co_await runtime::spawn_blocking(open);
    auto reading = read_pack_contents(linked.source, archive);
    PackContents contents = co_await std::move(reading);
    co_return Prepared{std::move(*meta), std::move(archive), std::move(contents)};
}

// The update's record, kept up to date as it goes.
class UpdateJournal {
  public:
    UpdateJournal(journal::Entry entry, UpdateRecord record) : entry_(std::move(entry)), record_(std::move(record)) {}
    const UpdateRecord& record() const { return record_; }
    // Blocking; throws wrenfold::Error, which fails the update.
    void set(UpdatePhase phase, std::optional<std::vector<std::string>> disable_again = std::nullopt) {
        // Changed on a copy and written before it is adopted: if the write throws, record() still
        // gives the last state that went through.
        UpdateRecord next = record_;
        next.phase = phase;
        // Without a new list the names noted earlier stay, which is how they survive the step to
        // Recorded.
        if (disable_again) next.disable_again = std::move(*disable_again);
        entry_.update(next);
        record_ = std::move(next);
    }
    void finish() { entry_.finish(); }

  private:
    journal::Entry entry_;
    UpdateRecord record_;
};

// Changes the game directory; the first failure ends it. A journal past
// "preparing" has its mods folder prepared already.
awaitable<Installation> apply_stage(const std::string& id, const LinkedModpack& linked, const fs::path& game_dir,
                                    const Prepared& prepared, const cancellation::CancelWatch& cancel,
                                    UpdateJournal& journal) {
    const PackEntries& entries = prepared.contents.entries;
    // The lock still describes the old version until the end of the stage. Preparing a second time
    // would therefore take pack files already installed for the user's own and move them into the
    // backup.
    if (journal.record().phase == UpdatePhase::Preparing) {
        const auto mods = [game_dir, &entries, &journal] {
            const CurrentFiles current = read_current_files(game_dir);
            auto again = prepare_mods_dir(game_dir, current.files, entries, current.inferred);
            // Noted before any is lost: prepared again, the switched-off old files are gone.
            for (const std::string& name : journal.record().disable_again)
                if (std::find(again.begin(), again.end(), name) == again.end()) again.push_back(name);
            journal.set(UpdatePhase::Installing, std::move(again));
        };
        // The closure refers to the entries and the journal; both outlive it because the coroutine
        // waits here.
        co_await runtime::spawn_blocking(mods);
    }

    auto installing = install_pack_contents(prepared.archive, entries, prepared.contents.override_prefixes,
                                            InstallTarget{game_dir, id, id, linked.name, cancel});
    const std::vector<fs::path> written = co_await std::move(installing);

    const ModpackMeta& meta = prepared.meta;
    const auto finish = [game_dir, &entries, &meta, &id, &journal, &written] {
        // Has to come before write_lock. Once the lock names the target version, recovery may take
        // an update as complete and would not switch these mods off any more.
        for (const std::string& name : journal.record().disable_again) disable_mod_file(game_dir / "mods", name);
        write_lock(game_dir, meta, entries, written);
        // Follows the lock, so a crash between the two is noticed by the lock's version and the
        // installation's record is written at the next start.
        Installation updated = record_installed_version(id, meta);
        // Comes last: Recorded tells recovery that files, lock and installation record are all in.
        journal.set(UpdatePhase::Recorded);
        return updated;
    };
    co_return co_await runtime::spawn_blocking(finish);
}

// Called just where a snapshot id is known to be there; the offer is of no use without one. The
// target is shown by its version number, or by its id if the pack gives no number.
snapshot::PendingRollback pending_of(const UpdateRecord& r, std::string installation_name) {
    return snapshot::PendingRollback{
        .installation_id = r.installation_id,
        .installation_name = std::move(installation_name),
        .snapshot_id = r.snapshot_id.value_or(""),
        .modpack_name = r.modpack_name,
        .from_version = r.from_label,
        .to_version = r.target.version_number ? *r.target.version_number : r.target.version_id,
        .applied_at = r.applied_at,
        .crashed_at = std::nullopt,
        .failure = std::nullopt,
    };
}

// What follows an update whose files and record are in: the staging folder
// goes and the rollback is offered. Blocking; the failure to write the offer
// (logged), else none.
std::exception_ptr settle(const UpdateRecord& r, const std::string& installation_name) {
    (void)paths::remove_tree(staging_dir(r.installation_id));
    // Without a snapshot there is nothing to go back to, so the missing offer is no failure.
    if (!r.snapshot_id) return nullptr;
    try {
        snapshot::write_pending_or_throw(pending_of(r, installation_name));
    } catch (...) {
        // Unoffered, the snapshot is kept from pruning by being the newest.
        return std::current_exception();
    }
    // Reached once the offer is written; after a failed write the catch has already returned and
    // nothing is pruned.
    snapshot::prune_blocking(r.installation_id);
    return nullptr;
}

}  // namespace

// Lists the paths an update may write, for the snapshot to cover beyond its usual ones. Pack
// entries come first, then the override files inside the archive; a path found in both is listed
// twice.
std::vector<std::string> pack_writes(const PackEntries& entries, const zip::Archive* archive,
                                     const std::vector<std::string>& override_prefixes) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const PackEntry& e : entries) out.push_back(e.path);
    if (!archive) return out;
    for (const zip::Entry& e : archive->entries()) {
        if (!is_confined(e.name)) continue;
        for (const std::string& prefix : override_prefixes) {
            if (auto rel = relative_override_path(e.name, prefix)) {
                out.push_back(std::move(*rel));
                // The first matching prefix decides, so one archive entry adds at most one path.
                break;
            }
        }
    }
    return out;
}

std::vector<std::string> pack_writes(const PackEntries& entries, std::string_view archive,
                                     const std::vector<std::string>& override_prefixes) {
    std::optional<zip::Archive> zip;
    try {
        zip.emplace(zip::Archive::from_memory(archive));
    } catch (const std::exception&) {
        // Not an archive: the entries alone.
    }
    // The archive lives until the call returns, and the result holds strings of its own.
    return pack_writes(entries, zip ? &*zip : nullptr, override_prefixes);
}

awaitable<Installation> apply_modpack_update(std::string installation_id, std::optional<std::string> version_id,
                                             bool backup_saves) {
    const std::string& id = installation_id;
    const auto lock = co_await update_lock(id);
    // Taken before the Hold below, so a second update of the same installation waits for its turn
    // here, where the Hold would refuse it as busy.
    const auto guard = co_await lock->lock();
    // Held from here: a launch or removal meanwhile is refused, and one
    // under way refuses the update.
    const installation::Hold changing(id, installation::Busy::Changing, installation::Hold::UnlessBusy{});

    const auto found = find_linked_installation(id);
    // Refers into `found`, which therefore has to stay alive and unmoved to the end of the
    // function.
    const LinkedModpack& linked = found.second;
    const fs::path game_dir = found.first.game_directory_path();
    const std::string target_version = version_id ? *version_id : linked.version_id;
    // No version given, or the linked one given again, means a reinstall: with "v3" linked, a
    // target of "v3" leaves this false and "v4" makes it true.
    const bool update = target_version != linked.version_id;
    const std::string from_label = linked.version_number ? *linked.version_number : linked.version_id;

    emit(id, linked.name, "backing_up", true);
    cancellation::Registration registration = cancellation::register_operation(id);

    auto preparing = prepare(id, linked, target_version, registration.watch());
    // A failed download or an unreadable archive throws from here, before any snapshot or journal
    // record exists, so there is nothing to roll back.
    const Prepared prepared = co_await std::move(preparing);
    std::vector<content::SkippedFile> skipped = skipped_entries(prepared.contents.entries);

    std::optional<snapshot::Snapshot> snap;
    // Comes after the preparation because the paths to cover are known from the pack's contents,
    // and before the journal because the record carries the snapshot's id.
    if (snapshot::enabled()) {
        snapshot::SnapshotRequest request{
            .installation_id = id,
            .reason = update ? "modpack_update" : "modpack_reinstall",
            .label = from_label,
            .include_saves = backup_saves,
            .extra_paths = pack_writes(prepared.contents.entries, &prepared.archive, prepared.contents.override_prefixes),
        };
        auto creating = snapshot::create(std::move(request));
        snap = co_await std::move(creating);
    }

    UpdateRecord record{
        .installation_id = id,
        .snapshot_id = snap ? std::optional(snap->id) : std::nullopt,
        .applied_at = snap ? snap->created_at : 0,
        .modpack_name = linked.name,
        .from_version_id = linked.version_id,
        .from_label = from_label,
        .target = prepared.meta,
    };
    const auto begin = [record] {
        return journal::Entry::begin(config::folders::operations_dir(), kUpdateKind, record);
    };
    // The record is on disk before the first change to the game directory; from here a crash
    // leaves something for recovery to find.
    journal::Entry entry = co_await runtime::spawn_blocking(begin);
    UpdateJournal journal(std::move(entry), record);
    const auto end_journal = [&journal] { journal.finish(); };

    std::optional<Installation> updated;
    std::string failure;
    std::exception_ptr cause;  // kept for its kind
    // The error is held and not passed on at once, since the restore below has to be awaited and
    // co_await is not allowed inside a handler.
    try {
        auto applying = apply_stage(id, linked, game_dir, prepared, registration.watch(), journal);
        updated = co_await std::move(applying);
    } catch (...) {
        failure = error_text(std::current_exception());
        cause = std::current_exception();
    }
    // Ends the cancellable part; the restore and the closing steps below are not given the watch.
    registration.reset();

    if (!updated) {
        // With no snapshot the files stay as the failure left them, and the caller gets the
        // original error.
        if (!snap) {
            co_await runtime::spawn_blocking(end_journal);
            emit(id, linked.name, "done", false);
            throw Error(failure, cause);
        }
        // The journal stays open during the restore, so a crash in the middle of it is taken up at
        // the next start.
        emit(id, linked.name, "rolling_back", true);
        std::string restore_failure;
        try {
            auto restoring = snapshot::restore(id, snap->id);
            co_await std::move(restoring);
        } catch (const snapshot::RestoredUnrecorded& e) {
            // The files are back; the restore's own record writes the installation's at the next start.
            logger()->error("Modpack rollback of {} could not save the installation: {}", id, e.what());
        } catch (...) {
            restore_failure = error_text(std::current_exception());
        }
        // Stays true after a successful restore, where no offer is needed and the record can go.
        bool offered = true;
        if (!restore_failure.empty()) {
            logger()->error("Modpack rollback failed for {}: {}", id, restore_failure);
            // The player decides now: the rollback stays on offer.
            snapshot::PendingRollback pending = pending_of(journal.record(), found.first.name);
            // The offer shows why the update failed; the reason the restore failed goes to the
            // log.
            pending.failure = failure;
            const auto offer = [pending = std::move(pending)] { return snapshot::write_pending_blocking(pending); };
            offered = co_await runtime::spawn_blocking(offer);
        }
        // An offer that could not be written keeps the record: the next start takes the update up again.
        if (offered) co_await runtime::spawn_blocking(end_journal);
        emit(id, linked.name, "done", false);
        // The part before the bar is a fixed key, the rest the cause: a failure "disk full" gives
        // "modpack.update.rolledBack|disk full".
        if (restore_failure.empty()) throw Error("modpack.update.rolledBack|" + failure, cause);
        throw Error("modpack.update.rollbackFailed|" + failure, cause);
    }

    emit(id, linked.name, "done", false, std::move(skipped));
    const auto settling = [r = journal.record(), name = updated->name] { return settle(r, name); };
    const std::exception_ptr unoffered = co_await runtime::spawn_blocking(settling);
    // Ended after settling: a crash in between leaves a record in phase Recorded, and the next
    // start settles it again.
    co_await runtime::spawn_blocking(end_journal);
    // The update is in, but a crash after it could not offer the way back.
    if (unoffered) throw Error(std::string(kUpdateNotOffered) + "|" + error_text(unoffered), unoffered);
    co_return std::move(*updated);
}

namespace {

// Puts the rest of the staged archive in; throws wrenfold::Error. `path`
// follows the record, which this start carries on under a name of its own.
awaitable<void> finish_from_staged(fs::path& path, const UpdateRecord& record) {
    const std::string& id = record.installation_id;
    const installation::Hold changing(id, installation::Busy::Changing);
    const auto found = find_linked_installation(id);
    const fs::path game_dir = found.first.game_directory_path();
    // The description beside the archive is not consulted here, as the version comes from the
    // record. The archive just has to be a regular file and readable as a pack.
    const fs::path archive_path = staging_dir(id) / kArchiveName;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(archive_path, ec)))
        throw Error("The staged modpack archive is gone");
    const std::string source = found.second.source;
    const auto open = [source, archive_path] { return open_pack_archive(source, archive_path); };
    zip::Archive archive = co_await runtime::spawn_blocking(open);
    auto reading = read_pack_contents(source, archive);
    PackContents contents = co_await std::move(reading);
    // Uses the target saved in the record, so the version written at the end is the one the
    // interrupted update was after.
    const Prepared prepared{record.target, std::move(archive), std::move(contents)};

    const auto begin = [record] { return journal::Entry::begin(config::folders::operations_dir(), kUpdateKind, record); };
    // The new record is begun before the old one is removed. A crash between the two leaves two
    // records, where the other order could leave none.
    journal::Entry entry = co_await runtime::spawn_blocking(begin);
    const auto drop_old = [old = path] { journal::remove_record(old); };
    co_await runtime::spawn_blocking(drop_old);
    // Passed back through the reference: if a later step throws, recover_one has to remove this
    // record and not the one already gone.
    path = entry.path();
    UpdateJournal journal(std::move(entry), record);

    cancellation::Registration registration = cancellation::register_operation(id);
    // Carries on from the recorded phase: Preparing readies the mods folder again, a later phase
    // goes straight to installing the contents.
    auto applying = apply_stage(id, found.second, game_dir, prepared, registration.watch(), journal);
    const Installation updated = co_await std::move(applying);
    const auto settling = [r = journal.record(), name = updated.name, &journal] {
        (void)settle(r, name);  // logged
        // Follows settle, so a crash before this point still leaves the record for another start.
        journal.finish();
    };
    co_await runtime::spawn_blocking(settling);
}

// False when the record has to stay for another try.
bool settle_or_roll_back(const UpdateRecord& r, std::string& failure) {
    const auto installation = installation::get_installation(r.installation_id);
    // With the installation gone, or its directory not to be determined, there is nothing to
    // repair and the record may be dropped.
    if (!installation) return true;
    fs::path game_dir;
    try {
        game_dir = installation->game_directory_path();
    } catch (const std::exception&) {
        return true;
    }
    // In a reinstall the lock named the target version before anything was changed, so a match
    // proves nothing there. From "v3" to "v3" the Recorded phase alone counts as complete; from
    // "v3" to "v4" a lock that says "v4" does too.
    const bool update = r.target.version_id != r.from_version_id;
    if (r.phase == UpdatePhase::Recorded || (update && read_lock_version(game_dir) == r.target.version_id)) {
        logger()->warn("Completing the interrupted update of {} to {}", text::quoted(std::string_view(r.installation_id)),
                       text::quoted(std::string_view(r.target.version_id)));
        try {
            // May repeat a write made before the crash; it uses the same target, so the outcome is
            // the same version.
            const Installation updated = record_installed_version(r.installation_id, r.target);
            (void)settle(r, updated.name);  // logged
            return true;
        } catch (const std::exception& e) {
            logger()->error("Failed to record the update of {}: {}", text::quoted(std::string_view(r.installation_id)),
                            e.what());
            return false;
        }
    }
    // Leaves `failure` empty, which lets the caller fill in the error of its own attempt.
    if (!r.snapshot_id) return false;
    logger()->warn("Rolling back the interrupted update of {} from snapshot {}",
                   text::quoted(std::string_view(r.installation_id)), *r.snapshot_id);
    try {
        (void)snapshot::restore_blocking(r.installation_id, *r.snapshot_id);
        return true;
    } catch (const std::exception& e) {
        failure = e.what();
        logger()->error("Failed to roll back the interrupted update of {}: {}",
                        text::quoted(std::string_view(r.installation_id)), failure);
        return false;
    }
}

awaitable<void> recover_one(fs::path path) {
    const auto read = [path] { return journal::read<UpdateRecord>(path); };
    const std::optional<UpdateRecord> record = co_await runtime::spawn_blocking(read);
    const auto drop = [path] { journal::remove_record(path); };
    // A record that cannot be read names neither installation nor snapshot, and keeping it would
    // bring the same warning at each start.
    if (!record) {
        logger()->warn("Removing the unreadable modpack update record {}", text::quoted(path));
        co_await runtime::spawn_blocking(drop);
        co_return;
    }
    std::string failure;
    const auto first = [r = *record, &failure] { return settle_or_roll_back(r, failure); };
    // The closure fills `failure` on another thread; reading it is fine once this wait is over.
    const bool done = co_await runtime::spawn_blocking(first);
    if (done) {
        co_await runtime::spawn_blocking(drop);
        co_return;
    }
    const std::string& id = record->installation_id;
    logger()->warn("Finishing the interrupted update of {} from its staged archive", text::quoted(std::string_view(id)));
    try {
        auto finishing = finish_from_staged(path, *record);
        co_await std::move(finishing);
        // No record to drop here: finish_from_staged removed the old one and ended its own.
        co_return;
    } catch (...) {
        const std::string text = error_text(std::current_exception());
        logger()->error("Failed to finish the interrupted update of {}: {}", text::quoted(std::string_view(id)), text);
        // An earlier rollback error is kept, as the offer made below is about that rollback; the
        // error of finishing is in the log either way.
        if (failure.empty()) failure = text;
    }
    // Nothing to offer without a snapshot that a restore can read: the next start tries again.
    if (!record->snapshot_id) co_return;
    const auto readable = [r = *record] { return snapshot::is_restorable_blocking(r.installation_id, *r.snapshot_id); };
    const bool offerable = co_await runtime::spawn_blocking(readable);
    // The record stays, because an offer for a snapshot that cannot be restored would lead
    // nowhere.
    if (!offerable) co_return;
    // Neither could be done without the player: the rollback is offered.
    const auto offer = [path, r = *record, failure] {
        const auto installation = installation::get_installation(r.installation_id);
        // The id stands in for the name if the installation can no longer be found.
        snapshot::PendingRollback pending = pending_of(r, installation ? installation->name : r.installation_id);
        pending.failure = failure;
        // Unwritten, the offer would be lost with the record: both stay for the next start.
        if (snapshot::write_pending_blocking(pending)) journal::remove_record(path);
    };
    co_await runtime::spawn_blocking(offer);
}

}  // namespace

awaitable<void> recover_interrupted_updates() {
    const auto list = [] { return journal::leftovers(config::folders::operations_dir(), kUpdateKind); };
    // Listed once, before any recovery: a record begun by finish_from_staged is not in this list
    // and so is not taken up twice in one start.
    const std::vector<fs::path> records = co_await runtime::spawn_blocking(list);
    for (const fs::path& path : records) {
        auto recovering = recover_one(path);
        // One after the other, so two records of the same installation are not worked on at the
        // same time.
        co_await std::move(recovering);
    }
}

}  // namespace wrenfold::modification::modpacks
