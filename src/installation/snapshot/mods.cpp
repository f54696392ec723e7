/*
 * Rebuilds a "mods" folder in two passes. The first pairs each manifest entry with a checked
 * source and leaves the disk as it is; the second moves the live folder to its rollback path and
 * fills a new one from those pairs. Both passes need the same folders and store, since a source
 * records which kind of place holds the bytes and, for most kinds, not the full path. A failure
 * while filling removes the new folder and moves the old one back.
 */
#include "installation/snapshot/mods.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "installation/resource_store/placement.hpp"
#include "installation/snapshot/logger.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::snapshot {

namespace fs = std::filesystem;
namespace rs = resource_store;

// The result is a sibling in the same parent folder, so moving there is normally a plain rename
// with no copying.
fs::path rollback_path(const fs::path& path) {
    fs::path out = path;
    out += ".wrenfold-rollback";
    return out;
}

void clear_rollback_path(const fs::path& target) {
    const fs::path backup = rollback_path(target);
    std::error_code ec;
    // The link itself is examined, so a dangling link also counts as occupying the name.
    if (fs::symlink_status(backup, ec).type() == fs::file_type::not_found) return;
    // Nothing of this restore is there yet: it is an older run's, and may
    // hold a player's whole folder, so it is kept under a free name.
    for (unsigned n = 1;; ++n) {
        fs::path aside = backup;
        aside += "-" + std::to_string(n);
        // Taken numbers are skipped: with "-1" present, the leftover goes to "-2".
        if (fs::symlink_status(aside, ec).type() != fs::file_type::not_found) continue;
        fs::rename(backup, aside, ec);
        if (ec) throw os_failure("Could not move aside", backup, ec);
        logger()->warn("Moved the leftover {} aside as {}", text::quoted(backup), text::quoted(aside));
        return;
    }
}

namespace {

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool has_size(const fs::path& p, std::uint64_t size) {
    std::error_code ec;
    // A failed file_size returns the largest value of its type, so ec is read after the comparison
    // to reject a chance match.
    return is_file(p) && fs::file_size(p, ec) == size && !ec;
}

bool same_digest(const fs::path& p, const std::string& sha1) {
    if (!is_file(p)) return false;
    try {
        return rs::hash_file(p) == sha1;
    } catch (const std::exception&) {
        // A file that cannot be hashed counts as a mismatch, which lets the search go on to the
        // next source.
        return false;
    }
}

}  // namespace

std::optional<ResolvedSource> resolve_mod_entry(const ManifestEntry& entry, const fs::path& snapshot_mods,
                                                const fs::path& live_mods, const std::optional<DomainStore>& store,
                                                const BlobFinder& find_blob, const std::vector<fs::path>& sibling_mods) {
    // Every source is checked against the manifest: a copy cut short by a
    // power cut (or a damaged blob) is never put in place of a player's mod.
    if (!entry.stored) {
        // A copied entry has this one source, checked by length: if 1000 bytes were recorded and
        // 600 are there, the entry has no source.
        if (has_size(snapshot_mods / entry.path, entry.size)) return ResolvedSource{ResolvedSource::SnapshotCopy{}};
        return std::nullopt;
    }
    if (store && same_digest(rs::store_path_in(store->context.store->root, store->domain, entry.sha1), entry.sha1))
        return ResolvedSource{ResolvedSource::OwnStore{}};
    // An empty BlobFinder is allowed and skips this step; calling it would throw.
    if (find_blob) {
        if (auto found = find_blob(rs::Domain::Mods, entry.sha1); found && same_digest(*found, entry.sha1))
            return ResolvedSource{ResolvedSource::OtherFile{*found}};
    }
    // The match is made at the live path, but the bytes are read later from the rollback path,
    // once the folder has moved.
    if (same_digest(live_mods / entry.path, entry.sha1)) return ResolvedSource{ResolvedSource::LiveCopy{}};
    for (const auto& sibling : sibling_mods) {
        const fs::path candidate = sibling / entry.path;
        if (same_digest(candidate, entry.sha1)) return ResolvedSource{ResolvedSource::OtherFile{candidate}};
    }
    return std::nullopt;
}

ResolvedMods resolve_mods_blocking(const std::vector<ManifestEntry>& entries, const fs::path& snapshot_mods,
                                   const fs::path& live_mods, const std::optional<DomainStore>& store,
                                   const BlobFinder& find_blob, const std::vector<fs::path>& sibling_mods) {
    ResolvedMods out;
    for (const auto& entry : entries) {
        auto source = resolve_mod_entry(entry, snapshot_mods, live_mods, store, find_blob, sibling_mods);
        // Stopping here leaves the player's folder untouched, because nothing is moved until every
        // entry has a source.
        if (!source)
            throw SubjectError(fmt::format("No source holds mods/{} ({})", entry.path, entry.sha1),
                               ErrorClass{ErrorKind::Missing, 0}, "mods/" + entry.path);
        out.emplace_back(entry, std::move(*source));
    }
    return out;
}

bool materialize_mods_blocking(const fs::path& live_mods, const fs::path& snapshot_mods, const ResolvedMods& resolved,
                               const std::optional<DomainStore>& store) {
    const fs::path staging = rollback_path(live_mods);
    // This has to come before the rename below, which cannot replace a leftover folder that has
    // content.
    clear_rollback_path(live_mods);
    std::error_code ec;
    bool moved = false;
    if (fs::symlink_status(live_mods, ec).type() != fs::file_type::not_found && !ec) {
        fs::rename(live_mods, staging, ec);
        if (ec) throw os_failure("Failed to move aside", live_mods, ec);
        moved = true;
    }
    // The partial folder goes first because the old one cannot be renamed over it. Without an old
    // folder, removal alone restores the earlier state.
    const auto undo = [&] {
        (void)paths::remove_tree(live_mods);
        std::error_code ignored;
        if (moved) fs::rename(staging, live_mods, ignored);
    };
    fs::create_directories(live_mods, ec);
    if (ec) {
        // The undo works with its own error code, so ec still describes the failed creation when
        // the throw reads it.
        undo();
        throw os_failure("Failed to create", live_mods, ec);
    }
    for (const auto& [entry, source] : resolved) {
        const fs::path destination = live_mods / entry.path;
        try {
            // Entry paths may have subfolders: "sub/a.jar" needs "sub" before the file can be
            // placed.
            fs::create_directories(destination.parent_path());
            // This kind is resolved only when a store was given, so the store is dereferenced
            // without a check.
            if (std::holds_alternative<ResolvedSource::OwnStore>(source.value)) {
                // The blob was there when resolved; a blob gone since is a
                // failure too, so that a finished restore lacks no mod.
                rs::place_in(store->context, rs::PlacementSource::stored(entry.sha1), destination, store->domain);
            } else if (std::holds_alternative<ResolvedSource::SnapshotCopy>(source.value)) {
                fs::copy_file(snapshot_mods / entry.path, destination, fs::copy_options::overwrite_existing);
            } else if (std::holds_alternative<ResolvedSource::LiveCopy>(source.value)) {
                fs::copy_file(staging / entry.path, destination, fs::copy_options::overwrite_existing);
            } else {
                const auto& other = std::get<ResolvedSource::OtherFile>(source.value).path;
                // With a store, the outside file is taken in first and then placed by the digest
                // intake returns, like an entry the store already held.
                if (store) {
                    const std::string digest =
                        store->context.intake(store->domain, rs::PlacementSource::from_path(other));
                    rs::place_in(store->context, rs::PlacementSource::stored(digest), destination, store->domain);
                } else {
                    fs::copy_file(other, destination, fs::copy_options::overwrite_existing);
                }
            }
        } catch (const fs::filesystem_error& e) {
            undo();
            throw SubjectError(fmt::format("Failed to restore mods/{}: {}", entry.path, text::os_error(e.code())),
                               classify(e), "mods/" + entry.path);
        } catch (const std::exception& e) {
            undo();
            throw SubjectError(fmt::format("Failed to restore mods/{}: {}", entry.path, e.what()), classify(e),
                               "mods/" + entry.path);
        }
    }
    return moved;
}

}  // namespace wrenfold::installation::snapshot
