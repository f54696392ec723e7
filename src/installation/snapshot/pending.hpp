#pragma once

// The pending rollback of an installation's last modpack update
// ("pending.json"), pruning old snapshots, and deleting one snapshot.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "installation/snapshot/records.hpp"

namespace wrenfold::installation::snapshot {

// Snapshots pruning keeps besides the pending one.
inline constexpr std::size_t kKeepSnapshots = 3;

// The record, or none when it is missing or unreadable. Never fails.
boost::asio::awaitable<std::optional<PendingRollback>> read_pending(std::string installation_id);
// Replaces the record of its installation. Never fails (a failure is logged).
boost::asio::awaitable<void> write_pending(PendingRollback record);
// Removes the record. Never fails.
boost::asio::awaitable<void> clear_pending(std::string installation_id);
// Deletes all but the kKeepSnapshots newest snapshots other than the pending
// one. Never fails (failures are logged).
boost::asio::awaitable<void> prune(std::string installation_id);

// The blocking bodies of the above.
std::optional<PendingRollback> read_pending_blocking(std::string_view installation_id);
// False, logged, when the record could not be written.
bool write_pending_blocking(const PendingRollback& record);
// The same, throwing the failure (logged too) for an answer that must say it.
void write_pending_or_throw(const PendingRollback& record);
void clear_pending_blocking(std::string_view installation_id);
void prune_blocking(std::string_view installation_id);
// Deletes one snapshot folder, releases its pins in every store and starts a
// sweep. A missing snapshot is success. Throws wrenfold::Error ("Invalid
// snapshot id", or the removal's system text).
void delete_snapshot_blocking(std::string_view installation_id, std::string_view snapshot_id);
// Whether the installation's snapshot has a manifest that a restore can read,
// naming that snapshot of that installation: the only kind a rollback is
// offered to.
bool is_restorable_blocking(std::string_view installation_id, std::string_view snapshot_id);
// The pending records of every installation in the registry, newest
// `applied_at` first; one whose snapshot's manifest cannot be read (or names
// another snapshot) is logged and left out.
std::vector<PendingRollback> all_pending_blocking();

}  // namespace wrenfold::installation::snapshot
