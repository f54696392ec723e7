/*
 * Settles, one at a time, the restore records an earlier run left behind. recover_one reads a
 * record and lets its committed flag choose: finish drops the entries set aside and then brings
 * the installation's record up to date, while undo walks the steps backwards and puts those
 * entries back. Their bool travels up to the loop over the leftovers, where true has the record
 * removed and false leaves it for another try.
 */
#include "installation/snapshot/restore_journal.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "config/folders.hpp"
#include "installation/registry.hpp"
#include "installation/snapshot/logger.hpp"
#include "installation/snapshot/mods.hpp"
#include "platform/document/document.hpp"
#include "platform/journal/journal.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::snapshot {

namespace fs = std::filesystem;

namespace {

// Puts back, last step first, what the restore set aside, and removes what
// it put in. False when something could not be put back.
bool undo(const RestoreRecord& r) {
    const fs::path game_dir(r.game_dir);
    bool whole = true;
    for (auto it = r.steps.rbegin(); it != r.steps.rend(); ++it) {
        // The name comes from a file and is joined to game_dir, so one that is not plain is passed
        // over and does not count as a failure.
        if (!is_plain_name(it->name)) continue;
        const fs::path target = game_dir / it->name;
        const fs::path backup = rollback_path(target);
        if (it->had_live) {
            // No backup: the kill came before the move, and the live entry is the player's.
            if (!exists_no_follow(backup)) continue;
            // The target has to go first: a rename cannot replace a folder that still has
            // something in it.
            remove_entry(target);
            std::error_code ec;
            fs::rename(backup, target, ec);
            if (ec) {
                logger()->error("Failed to put back {}: {}", text::quoted(target), text::os_error(ec));
                // The loop goes on, so the remaining entries still get their turn. On the next
                // try, a step whose backup was already moved back finds none and leaves the live
                // entry alone.
                whole = false;
            }
        } else {
            remove_entry(target);
        }
    }
    return whole;
}

// Rewrites the installation's record unless it changed since the restore
// began. False when it could not be saved.
bool write_fields(const RestoreRecord& r) {
    if (!r.installation_id || !r.after) return true;
    auto registry = lock_registry();
    if (!registry) return false;
    auto& list = (*registry)->installations;
    const auto it = std::find_if(list.begin(), list.end(), [&](const Installation& i) { return i.id == *r.installation_id; });
    // An installation no longer listed has nothing to rewrite, so this counts as done.
    if (it == list.end()) return true;
    // Only the restored fields are compared; other edits to the installation do not matter. With
    // mods_count 12 in before, 10 in after and the rest equal, 10 now means already written, 12
    // gets rewritten, and 11 is a later change that stays.
    const RestoredFields now = RestoredFields::of(*it);
    if (now == *r.after) return true;
    if (r.before && now != *r.before) {
        logger()->warn("Not rewriting the record of {}: it changed after the restore", text::quoted(std::string_view(it->id)));
        return true;
    }
    r.after->apply_to(*it);
    try {
        document::save(**registry);
    } catch (const std::exception& e) {
        logger()->error("Failed to save the record of {} after its restore: {}", text::quoted(std::string_view(it->id)),
                        e.what());
        return false;
    }
    return true;
}

bool finish(const RestoreRecord& r) {
    const fs::path game_dir(r.game_dir);
    for (const auto& step : r.steps) {
        if (!step.had_live || !is_plain_name(step.name)) continue;
        const fs::path backup = rollback_path(game_dir / step.name);
        remove_entry(backup);
        if (exists_no_follow(backup)) logger()->warn("Failed to remove {}", text::quoted(backup));
    }
    return write_fields(r);
}

// False when the record has to stay for another try.
bool recover_one(const fs::path& path) {
    const std::optional<RestoreRecord> record = journal::read<RestoreRecord>(path);
    if (!record) {
        logger()->warn("Removing the unreadable snapshot restore record {}", text::quoted(path));
        return true;
    }
    const std::string_view target = record->installation_id ? std::string_view(*record->installation_id)
                                                            : std::string_view(record->game_dir);
    if (record->committed) {
        logger()->warn("Finishing the interrupted restore of {} from snapshot {}", text::quoted(target),
                       record->snapshot_id);
        return finish(*record);
    }
    logger()->warn("Undoing the interrupted restore of {} from snapshot {}", text::quoted(target), record->snapshot_id);
    return undo(*record);
}

}  // namespace

void recover_interrupted_restores(const fs::path& root) {
    for (const fs::path& path : journal::leftovers(root, kRestoreKind)) {
        // An exception leaves this false, so that record stays and the loop moves on to the next.
        // Removal comes last: a kill during recovery leaves the record to be worked through again.
        bool done = false;
        try {
            done = recover_one(path);
        } catch (const std::exception& e) {
            logger()->error("Failed to recover the snapshot restore of {}: {}", text::quoted(path), e.what());
        }
        if (done) journal::remove_record(path);
    }
}

boost::asio::awaitable<void> recover_interrupted_restores() {
    const fs::path root = config::folders::operations_dir();
    const auto recover = [root] { recover_interrupted_restores(root); };
    co_await runtime::spawn_blocking(recover);
}

}  // namespace wrenfold::installation::snapshot
