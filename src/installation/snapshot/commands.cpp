/*
 * Registers the snapshot commands and wraps the two that take more than one step. Restoring and
 * dismissing both clear the installation's pending roll-back: the first after the restore, the
 * second before pruning. The other commands go straight to blocking functions.
 */
#include "installation/snapshot/commands.hpp"

#include <string>

#include "installation/busy.hpp"
#include "installation/snapshot/create.hpp"
#include "installation/snapshot/pending.hpp"
#include "installation/snapshot/restore.hpp"
#include "ipc/command.hpp"

namespace wrenfold::installation::snapshot {

namespace {

void dismiss_modpack_rollback(std::string id) {
    // Cleared first, so that the snapshot it protected may be pruned now.
    clear_pending_blocking(id);
    prune_blocking(id);
}

Installation restore_installation_snapshot(std::string id, std::string snapshot_id) {
    // Lives to the end of the function, so the hold also covers the clearing of the pending
    // roll-back.
    const Hold restoring(id, Busy::Changing, Hold::UnlessBusy{});
    Installation restored = restore_blocking(id, snapshot_id);
    // Not reached when the restore throws, so the roll-back stays pending after a failure.
    clear_pending_blocking(id);
    return restored;
}

}  // namespace

void register_commands(ipc::CommandTable& t) {
    using ipc::Arg;
    using Id = Arg<std::string>;
    // The unary plus turns the captureless lambda into a plain function pointer.
    t.blocking("list_installation_snapshots", +[](std::string id) { return list_blocking(id); }, Id{"id"});
    t.blocking("installation_saves_size", +[](std::string id) { return saves_size_blocking(id); }, Id{"id"});
    t.blocking("dismiss_modpack_rollback", &dismiss_modpack_rollback, Id{"id"});
    t.blocking("pending_modpack_rollbacks", &all_pending_blocking);
    t.blocking(
        "delete_installation_snapshot", +[](std::string id, std::string snapshot_id) { delete_snapshot_blocking(id, snapshot_id); },
        Id{"id"}, Id{"snapshotId"});
    t.blocking("restore_installation_snapshot", &restore_installation_snapshot, Id{"id"}, Id{"snapshotId"});
}

}  // namespace wrenfold::installation::snapshot
