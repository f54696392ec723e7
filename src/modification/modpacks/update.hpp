#pragma once

// Moving an installation that follows a pack to one version of it (another
// one, or the installed one again) behind a snapshot of the game directory
// that is put back at once when the change fails half way.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "installation/model.hpp"
#include "modification/modpacks/formats.hpp"
#include "modification/modpacks/staging.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::modification::modpacks {

inline constexpr std::string_view kUpdateKind = "update";

// How far an update has come: preparing the mods folder, installing the
// pack, or recorded in the installation's record (only the rollback offer
// and clean-up are left).
enum class UpdatePhase { Preparing, Installing, Recorded };
constexpr auto json_enum(UpdatePhase*) {
    return json::strict_enum<UpdatePhase>({{UpdatePhase::Preparing, "preparing"},
                                           {UpdatePhase::Installing, "installing"},
                                           {UpdatePhase::Recorded, "recorded"}});
}

// The record an update keeps in the launcher's "operations" while it changes
// the game directory ("update-{random}.json"), written after the snapshot is
// taken and before the first change. A few hundred bytes; one larger than
// 64 KiB (journal::kMaxRecordBytes) is unreadable.
struct UpdateRecord {
    std::string installation_id;
    // The snapshot taken first; none when snapshots are off.
    std::optional<std::string> snapshot_id;
    std::uint64_t applied_at = 0;  // the snapshot's creation time
    std::string modpack_name;
    std::string from_version_id;
    std::optional<std::string> from_label;
    // The version being put in; its archive waits in the staging folder.
    ModpackMeta target;
    UpdatePhase phase = UpdatePhase::Preparing;
    // Mods to switch off again once installed, known once prepared.
    std::vector<std::string> disable_again;

    static constexpr std::string_view json_name = "UpdateRecord";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using R = UpdateRecord;
        using json::field;
        return std::make_tuple(field<&R::installation_id>("installation_id").required(),
                               field<&R::snapshot_id>("snapshot_id"), field<&R::applied_at>("applied_at"),
                               field<&R::modpack_name>("modpack_name"),
                               field<&R::from_version_id>("from_version_id").required(),
                               field<&R::from_label>("from_label"), field<&R::target>("target").required(),
                               field<&R::phase>("phase").required(), field<&R::disable_again>("disable_again"));
    }
    friend bool operator==(const UpdateRecord&, const UpdateRecord&) = default;
};

// Game-directory paths the pack will write: the entries' paths, then the
// confined remainder of every archive entry below the first override prefix
// it falls under. No archive (null, or bytes that are no ZIP) adds nothing.
// Never fails.
std::vector<std::string> pack_writes(const PackEntries& entries, const zip::Archive* archive,
                                     const std::vector<std::string>& override_prefixes);
// The same over archive bytes held in memory.
std::vector<std::string> pack_writes(const PackEntries& entries, std::string_view archive,
                                     const std::vector<std::string>& override_prefixes);

// The answer's key of an update that is in, whose rollback offer could not
// be written: a crash after it offers no way back (its snapshot stays).
inline constexpr std::string_view kUpdateNotOffered = "modpack.update.notOffered";

// The final "done" event of a success names the pack's files that were left
// out. Throws wrenfold::Error: a failure before the game directory was touched
// unchanged; after that, "modpack.update.rolledBack|{}" or
// "modpack.update.rollbackFailed|{}" with the failure when a snapshot was
// taken (a failed rollback is then offered in the pending rollback record;
// when that cannot be written, the record stays for the next start),
// else the failure itself. An update that is in but whose rollback offer
// could not be written answers "modpack.update.notOffered|{}" with that
// failure. Journaled (UpdateRecord) from its first change to its end.
boost::asio::awaitable<installation::model::Installation> apply_modpack_update(std::string installation_id,
                                                                               std::optional<std::string> version_id,
                                                                               bool backup_saves);

// For every update record that no update of this process holds: one whose
// files were all in gets its record and its rollback offer; any other is
// rolled back from its snapshot, else finished from the staged archive, else
// (with a snapshot) offered in the installation's pending rollback record
// with the failure. A record with nothing of that possible stays for the
// next start. Never fails.
boost::asio::awaitable<void> recover_interrupted_updates();

}  // namespace wrenfold::modification::modpacks
