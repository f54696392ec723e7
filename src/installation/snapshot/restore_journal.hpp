#pragma once

// The record a snapshot restore keeps while it runs ("restore-{random}.json"
// in the launcher's "operations"), so that one cut short by a kill is
// finished or undone at the next start and leaves no entry set aside under
// its ".wrenfold-rollback" name. Records are a few KiB; one larger than
// 64 KiB (journal::kMaxRecordBytes) is unreadable.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "installation/snapshot/restore.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::installation::snapshot {

inline constexpr std::string_view kRestoreKind = "restore";

// One top-level entry of the game directory, written to the record before
// the restore touches it.
struct RestoreStep {
    std::string name;
    // Whether a live entry was there: it goes to rollback_path while the
    // snapshot's copy is put in. Without one, whatever is at the name after
    // the step began was put in by the restore.
    bool had_live = false;

    static constexpr std::string_view json_name = "RestoreStep";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using json::field;
        using S = RestoreStep;
        return std::tuple{field<&S::name>("name").required(), field<&S::had_live>("had_live").required()};
    }
    bool operator==(const RestoreStep&) const = default;
};

struct RestoreRecord {
    std::string game_dir;
    std::string snapshot_id;
    // Set when the installation's record is rewritten at the end.
    std::optional<std::string> installation_id;
    // The entries begun, in order.
    std::vector<RestoreStep> steps;
    // Past the commit point: the next start finishes instead of undoing.
    bool committed = false;
    // The record's fields before the restore and those it puts in.
    std::optional<RestoredFields> before;
    std::optional<RestoredFields> after;

    static constexpr std::string_view json_name = "RestoreRecord";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using json::field;
        using R = RestoreRecord;
        return std::tuple{field<&R::game_dir>("game_dir").required(),
                          field<&R::snapshot_id>("snapshot_id").required(),
                          field<&R::installation_id>("installation_id"),
                          field<&R::steps>("steps"),
                          field<&R::committed>("committed"),
                          field<&R::before>("before"),
                          field<&R::after>("after")};
    }
    bool operator==(const RestoreRecord&) const = default;
};

// Finishes (past the commit point: removes what was set aside and rewrites
// the installation's record unless it changed since) or undoes (puts back
// what the restore set aside, removes what it put in, in reverse order) the
// restore of every record in `root` that no restore of this process holds,
// then removes the record. One that cannot be done now keeps its record for
// the next start. Blocking; never fails.
void recover_interrupted_restores(const std::filesystem::path& root);

// The start-up step: recover_interrupted_restores(operations_dir()) off the
// runtime threads.
boost::asio::awaitable<void> recover_interrupted_restores();

}  // namespace wrenfold::installation::snapshot
