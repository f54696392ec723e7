#pragma once

// Putting a game directory back as one of its snapshots recorded, with every
// step undone when a later one fails, then the installation's record.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "installation/snapshot/mods.hpp"
#include "installation/snapshot/records.hpp"

namespace wrenfold::installation::snapshot {

// One top-level entry replaced and waiting for commit or revert. The live
// entry waits at rollback_path(target) until then.
struct DirSwap {
    std::filesystem::path target;
    std::optional<std::filesystem::path> backup;

    // Moves the live entry aside and copies `source` in its place (with no
    // source the entry is just gone). Throws wrenfold::Error (the system
    // text); a failure leaves the target as it was. Blocking.
    static DirSwap apply(const std::filesystem::path& target, const std::optional<std::filesystem::path>& source);
    // Drops the old entry. Never fails.
    void commit() &&;
    // Puts the old entry back. Never fails.
    void revert() &&;
};

// Removes a folder with its tree or anything else as one entry, a link as a
// link; the outcome is ignored. Blocking.
void remove_entry(const std::filesystem::path& path);

// The record fields a restore puts back.
struct RestoredFields {
    std::string version;
    std::string version_type;
    std::optional<model::Modloader> modloader;
    std::optional<model::LinkedModpack> linked_modpack;
    std::uint64_t mods_count = 0;
};

// Restores the installation from the snapshot and rewrites five fields of
// its record (saved). Throws wrenfold::Error: "Invalid snapshot id",
// "Installation not found", "Snapshot manifest unreadable: {}", "Snapshot
// manifest invalid: {}", "No source holds mods/{} ({})", "Failed to restore
// {}: {}", "Failed to restore mods/{}: {}", "Installations config not
// initialized", or the save's text.
boost::asio::awaitable<Installation> restore(std::string installation_id, std::string snapshot_id);

// All file work of a restore of `game_dir` from the snapshot below `root`.
boost::asio::awaitable<RestoredFields> restore_at(std::filesystem::path game_dir, std::filesystem::path root,
                                                  std::optional<DomainStore> store, Snapshot snapshot,
                                                  BlobFinder find_blob, std::vector<std::filesystem::path> sibling_mods);

// The blocking bodies.
Installation restore_blocking(const std::string& installation_id, const std::string& snapshot_id);
RestoredFields restore_at_blocking(const std::filesystem::path& game_dir, const std::filesystem::path& root,
                                   const std::optional<DomainStore>& store, const Snapshot& snapshot,
                                   const BlobFinder& find_blob, const std::vector<std::filesystem::path>& sibling_mods);

}  // namespace wrenfold::installation::snapshot
