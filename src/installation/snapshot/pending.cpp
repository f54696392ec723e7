/*
 * Reads and writes the small JSON record that ties an installation to the snapshot its last update
 * can be undone with, and deletes snapshots while sparing that one. The work is in the blocking
 * functions; the awaitable ones at the end move their arguments into a job and hand it to
 * spawn_blocking. Pruning reads the record first and deletes through delete_snapshot_blocking,
 * while the list of offers reads one record per registered installation and checks the manifest it
 * points to. Nothing is kept in memory between calls: the files are the state.
 */
#include "installation/snapshot/pending.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "installation/registry.hpp"
#include "installation/resource_store/store.hpp"
#include "installation/resource_store/sweep.hpp"
#include "installation/snapshot/create.hpp"
#include "installation/snapshot/logger.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/json/indent.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::snapshot {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

fs::path pending_path(std::string_view installation_id) { return installation_root(installation_id) / "pending.json"; }

}  // namespace

std::optional<PendingRollback> read_pending_blocking(std::string_view installation_id) {
    const auto text = paths::try_read_file(pending_path(installation_id));
    if (!text) return std::nullopt;
    try {
        return json::from_text<PendingRollback>(*text);
    } catch (const std::exception&) {
        // Text that does not parse gives the same answer as a missing file, so callers have one
        // case to handle.
        return std::nullopt;
    }
}

void write_pending_or_throw(const PendingRollback& record) {
    const fs::path path = pending_path(record.installation_id);
    std::error_code ec;
    // The error code is not looked at: without the folder the write below fails, and that failure
    // is the one logged and thrown.
    fs::create_directories(path.parent_path(), ec);
    std::string text;
    try {
        text = json::to_indented_text(record);
    } catch (const std::exception& e) {
        logger()->warn("Failed to record pending rollback: {}", e.what());
        throw Error(fmt::format("Failed to record pending rollback: {}", e.what()), classify(e));
    }
    try {
        write_record_atomically(path, text);
    } catch (const std::exception& e) {
        logger()->warn("Failed to write {}: {}", text::quoted(path), e.what());
        // Passed on unchanged, since write_record_atomically already throws an Error with the
        // system's text.
        throw;
    }
}

bool write_pending_blocking(const PendingRollback& record) {
    try {
        write_pending_or_throw(record);
        return true;
    } catch (const std::exception&) {
        return false;  // logged
    }
}

void clear_pending_blocking(std::string_view installation_id) {
    std::error_code ec;
    fs::remove(pending_path(installation_id), ec);
}

void delete_snapshot_blocking(std::string_view installation_id, std::string_view snapshot_id) {
    // The id becomes a path component of a tree that is about to be removed, so it is checked
    // before the path is built.
    check_snapshot_id(snapshot_id);
    const fs::path dir = snapshot_dir(installation_id, snapshot_id);
    std::error_code ec;
    // Not followed: a link in a snapshot's place is no snapshot.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
    // ENOENT means the folder went away after the check above, which is the result wanted.
    if (const int rc = paths::remove_tree(dir); rc != 0 && rc != ENOENT) throw os_failure("Failed to remove", dir, rc);
    // Pins go only after the folder is gone. If the removal throws, the manifest may still be
    // there, and its stored mods stay pinned.
    const std::string key = pin_key(installation_id, snapshot_id);
    for (const auto& store : resource_store::known_open_stores()) store->unpin_exact(key);
    resource_store::start_background_sweep("Store sweep after snapshot deletion failed: {}");
}

// Counts down the list from its front, so it relies on list_blocking giving the newest first. With
// six snapshots s6 to s1 and s4 pending, s6, s5 and s3 fill the three places, s2 and s1 are
// deleted, and four remain.
void prune_blocking(std::string_view installation_id) {
    const auto pending = read_pending_blocking(installation_id);
    std::size_t kept = 0;
    for (const auto& s : list_blocking(installation_id)) {
        // Skipped before the count, so the pending snapshot takes none of the places.
        if (pending && s.id == pending->snapshot_id) continue;
        if (kept < kKeepSnapshots) {
            ++kept;
            continue;
        }
        try {
            delete_snapshot_blocking(installation_id, s.id);
        } catch (const std::exception& e) {
            // One snapshot that cannot be deleted does not stop the others from being tried.
            logger()->warn("Failed to prune snapshot {}: {}", s.id, e.what());
        }
    }
}

bool is_restorable_blocking(std::string_view installation_id, std::string_view snapshot_id) {
    if (!is_snapshot_id(snapshot_id)) return false;
    const auto snapshot = read_manifest(snapshot_dir(installation_id, snapshot_id));
    // The manifest must agree with the folder it was found in: one copied under another id or
    // installation is refused.
    return snapshot && snapshot->id == snapshot_id && snapshot->installation_id == installation_id;
}

std::vector<PendingRollback> all_pending_blocking() {
    std::vector<std::string> ids;
    // Only the ids are copied under the registry lock, which ends with this statement, so the file
    // reads below do not hold it. Without a registry the result is empty.
    if (auto registry = lock_registry())
        for (const auto& i : (*registry)->installations) ids.push_back(i.id);
    std::vector<PendingRollback> out;
    for (const auto& id : ids) {
        auto p = read_pending_blocking(id);
        if (!p) continue;
        // A rollback is offered only to a snapshot that a restore can read.
        if (!is_restorable_blocking(id, p->snapshot_id)) {
            logger()->warn("Not offering the rollback of {} to snapshot {}: the snapshot cannot be restored",
                           text::quoted(std::string_view(id)), text::quoted(std::string_view(p->snapshot_id)));
            continue;
        }
        out.push_back(std::move(*p));
    }
    // Stable, so records with equal times stay in registry order.
    std::stable_sort(out.begin(), out.end(),
                     [](const PendingRollback& a, const PendingRollback& b) { return a.applied_at > b.applied_at; });
    return out;
}

awaitable<std::optional<PendingRollback>> read_pending(std::string installation_id) {
    auto job = [id = std::move(installation_id)] { return read_pending_blocking(id); };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

awaitable<void> write_pending(PendingRollback record) {
    // The job owns the record, as it runs apart from this coroutine. The result is dropped because
    // a failure is already logged.
    auto job = [record = std::move(record)] { (void)write_pending_blocking(record); };
    co_await runtime::spawn_blocking(std::move(job));
}

awaitable<void> clear_pending(std::string installation_id) {
    auto job = [id = std::move(installation_id)] { clear_pending_blocking(id); };
    co_await runtime::spawn_blocking(std::move(job));
}

awaitable<void> prune(std::string installation_id) {
    auto job = [id = std::move(installation_id)] { prune_blocking(id); };
    co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace wrenfold::installation::snapshot
