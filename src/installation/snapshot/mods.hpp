#pragma once

// Putting back a snapshot's "mods" that was recorded entry by entry: first
// finding a source for every entry (changing nothing), then rebuilding the
// live folder from those sources with an undo of its own.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "installation/resource_store/reconcile.hpp"
#include "installation/snapshot/records.hpp"

namespace wrenfold::installation::snapshot {

using resource_store::DomainStore;

// Where the bytes of one manifest entry come from.
struct ResolvedSource {
    struct OwnStore {};      // the blob is in the store serving the live folder
    struct SnapshotCopy {};  // <snapshot>/files/mods/<path>
    struct LiveCopy {};      // the live file at the same path has the same digest
    struct OtherFile {       // a blob of another store root, or a sibling's file
        std::filesystem::path path;
    };
    std::variant<OwnStore, SnapshotCopy, LiveCopy, OtherFile> value;
};

// A blob of another known store root (find_stored_blob in production).
using BlobFinder = std::function<std::optional<std::filesystem::path>(resource_store::Domain, std::string_view)>;

using ResolvedMods = std::vector<std::pair<ManifestEntry, ResolvedSource>>;

// The source of one entry, or none: a stored entry's source has its SHA-1,
// a copied one its recorded size. Blocking; reads and hashes files.
std::optional<ResolvedSource> resolve_mod_entry(const ManifestEntry& entry, const std::filesystem::path& snapshot_mods,
                                                const std::filesystem::path& live_mods,
                                                const std::optional<DomainStore>& store, const BlobFinder& find_blob,
                                                const std::vector<std::filesystem::path>& sibling_mods);

// Every entry's source, in manifest order. Blocking. Throws wrenfold::Error
// "No source holds mods/{} ({})" for the first entry without one.
ResolvedMods resolve_mods_blocking(const std::vector<ManifestEntry>& entries,
                                   const std::filesystem::path& snapshot_mods, const std::filesystem::path& live_mods,
                                   const std::optional<DomainStore>& store, const BlobFinder& find_blob,
                                   const std::vector<std::filesystem::path>& sibling_mods);

// Replaces the live mods folder by exactly the resolved entries; the old
// folder waits at "mods.wrenfold-rollback" and comes back on failure. On
// success it still waits there, for the caller to remove at its commit or
// put back; gives whether there was one. Blocking. Throws wrenfold::Error
// (the system text, or "Failed to restore mods/{}: {}").
bool materialize_mods_blocking(const std::filesystem::path& live_mods, const std::filesystem::path& snapshot_mods,
                               const ResolvedMods& resolved, const std::optional<DomainStore>& store);

// `path` with ".wrenfold-rollback" after its full name.
std::filesystem::path rollback_path(const std::filesystem::path& path);

// Makes rollback_path(target) free before a restore uses it: what is there
// is moved to "<name>.wrenfold-rollback-<n>" (logged), never deleted. Throws
// wrenfold::Error when it cannot be moved. Blocking.
void clear_rollback_path(const std::filesystem::path& target);

}  // namespace wrenfold::installation::snapshot
