#pragma once

// Putting a game directory back as one of its snapshots recorded, with every
// step undone when a later one fails, then the installation's record.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "installation/snapshot/mods.hpp"
#include "installation/snapshot/records.hpp"

namespace wrenfold::installation::snapshot {

// The answer's key when a snapshot's copies fail their check against its
// manifest: "snapshot.damaged|<what is wrong>". Nothing was changed then.
inline constexpr std::string_view kDamagedSnapshot = "snapshot.damaged";

// The answer's key of a restore whose files are back (it committed) but whose
// installation record could not be saved: "snapshot.restoredUnrecorded|<why>".
// Its record stays, and the next start writes the installation's record.
inline constexpr std::string_view kRestoredUnrecorded = "snapshot.restoredUnrecorded";
class RestoredUnrecorded : public Error {
  public:
    explicit RestoredUnrecorded(std::exception_ptr cause)
        : Error(std::string(kRestoredUnrecorded) + "|" + error_text(cause), cause) {}
};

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

// Whether anything, a dangling link too, is at `path`. Blocking.
bool exists_no_follow(const std::filesystem::path& path);

// One plain name: entries and mod paths from a manifest or a restore's
// record become paths inside the game directory, so none may climb out of it.
bool is_plain_name(std::string_view name);

// The record fields a restore puts back.
struct RestoredFields {
    std::string version;
    std::string version_type;
    std::optional<model::Modloader> modloader;
    std::optional<model::LinkedModpack> linked_modpack;
    std::uint64_t mods_count = 0;

    static RestoredFields of(const Installation& installation);
    void apply_to(Installation& installation) const;

    static constexpr std::string_view json_name = "RestoredFields";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using json::field;
        using R = RestoredFields;
        return std::tuple{field<&R::version>("version").required(), field<&R::version_type>("version_type").required(),
                          field<&R::modloader>("modloader"), field<&R::linked_modpack>("linked_modpack"),
                          field<&R::mods_count>("mods_count")};
    }
    bool operator==(const RestoredFields&) const = default;
};

// Restores the installation from the snapshot and rewrites five fields of
// its record (saved); one cut short by a kill is finished or undone at the
// next start (recover_interrupted_restores). Throws wrenfold::Error:
// "Invalid snapshot id", "Installation not found", "Snapshot manifest
// unreadable: {}", "Snapshot manifest invalid: {}", "No source holds
// mods/{} ({})", "Failed to restore {}: {}", "Failed to restore mods/{}: {}",
// the journal's "Failed to write {}: {}" or the text of a failed sync of the
// game directory's file system, with nothing changed; once the files are
// back, RestoredUnrecorded ("Installations config not initialized",
// "Installation not found" or the save's text after its key).
boost::asio::awaitable<Installation> restore(std::string installation_id, std::string snapshot_id);

// The blocking body of the above.
Installation restore_blocking(const std::string& installation_id, const std::string& snapshot_id);
// All file work of a restore of `game_dir` from the snapshot below `root`,
// journaled (restore_journal.hpp) from its first change to its end.
RestoredFields restore_at_blocking(const std::filesystem::path& game_dir, const std::filesystem::path& root,
                                   const std::optional<DomainStore>& store, const Snapshot& snapshot,
                                   const BlobFinder& find_blob, const std::vector<std::filesystem::path>& sibling_mods);

}  // namespace wrenfold::installation::snapshot
