#pragma once

// Taking snapshots of an installation's game directory, listing them, and
// the sizes the page shows.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "installation/resource_store/reconcile.hpp"
#include "installation/snapshot/records.hpp"

namespace wrenfold::installation::snapshot {

using resource_store::DomainStore;

struct SnapshotRequest {
    std::string installation_id;
    std::string reason;  // "modpack_update", "modpack_reinstall"
    std::optional<std::string> label;
    bool include_saves = false;
    // Game-directory paths the caller is about to write; their first
    // component joins the capture set.
    std::vector<std::string> extra_paths;
};

// "mods", "config", "defaultconfigs", "kubejs", "scripts", then "saves" when
// asked, then the first component of each extra path (never ".", "..", or
// "saves" unless asked), each name once.
std::vector<std::string> capture_set(const std::vector<std::string>& extra_paths, bool include_saves);

// Snapshots the installation into the launcher's "snapshots", mods by
// reference when linking is on and a store serves its "mods". Throws
// wrenfold::Error ("Installation not found", "Failed to back up {}: {}",
// "Failed to write snapshot manifest: {}", ...).
boost::asio::awaitable<Snapshot> create(SnapshotRequest request);
// The body of create, below `root`, with the store chosen by the caller. Blocking.
Snapshot create_at_blocking(const std::filesystem::path& root, const Installation& installation,
                            const std::filesystem::path& game_dir, const std::optional<DomainStore>& store,
                            const SnapshotRequest& request);

struct ModManifest {
    std::vector<ManifestEntry> entries;
    std::vector<std::string> stored;  // digests of the stored entries, in order
};

// Records every file under `mods` (links to folders followed, each folder
// once): into the store when one is given and takes it, else copied below
// `copies`. Blocking. Throws wrenfold::Error "Failed to back up mods/{}: {}"
// for a file that is neither stored nor copied.
ModManifest build_mod_manifest_blocking(const std::filesystem::path& mods, const std::filesystem::path& copies,
                                        const std::optional<DomainStore>& store);

// Copies a folder (copy_tree) or a file (following links) and gives the bytes
// copied; anything else, a missing path included, is left alone and gives 0.
// Blocking. Throws std::filesystem::filesystem_error.
std::uint64_t copy_entry(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies a folder's tree: folders are entered (never through a link), all
// else is copied as a file following links. Blocking. Throws
// std::filesystem::filesystem_error; what was copied stays.
std::uint64_t copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Bytes under the installation's "saves"; 0 for an unknown installation.
boost::asio::awaitable<std::uint64_t> saves_size(std::string installation_id);
std::uint64_t saves_size_blocking(std::string_view installation_id);
std::uint64_t saves_size_at_blocking(const Installation& installation);

// The manifest of the snapshot folder `dir`; none, logged, when it is
// missing, unreadable or invalid. Blocking.
std::optional<Snapshot> read_manifest(const std::filesystem::path& dir);

// The installation's readable snapshots, newest first (ties keep the folder
// order); each folder whose manifest cannot be read is logged. Never fails.
boost::asio::awaitable<std::vector<Snapshot>> list(std::string installation_id);
std::vector<Snapshot> list_blocking(std::string_view installation_id);

// The game directories of every other installation, in registry order.
std::vector<std::filesystem::path> sibling_game_dirs(std::string_view installation_id);

// Regular files (links followed) directly in `mods` named "*.jar".
std::uint64_t count_jars(const std::filesystem::path& mods);

}  // namespace wrenfold::installation::snapshot
