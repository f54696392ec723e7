#pragma once

// The record an instance import keeps while it runs ("import-{random}.json"
// in the launcher's "operations" folder), so that one cut short by a kill or
// a power cut is undone at the next start instead of staying listed with part
// of its files. A record is written before the installation is registered and
// removed once its files, its mods and its layout's last step are in place.
// Records are a few hundred bytes; one larger than 64 KiB
// (journal::kMaxRecordBytes) is unreadable and removed.

#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "installation/model.hpp"
#include "platform/journal/journal.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::installation::import::recovery {

struct ImportRecord {
    std::string installation_id;
    // Tells the installation from a later one that took its id.
    model::u128 create_time = 0;
    // Only a folder the import made itself is removed when it is undone.
    bool made_its_folder = false;

    static constexpr std::string_view json_name = "ImportRecord";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using R = ImportRecord;
        using json::field;
        return std::make_tuple(field<&R::installation_id>("installation_id").required(),
                               field<&R::create_time>("create_time").required(),
                               field<&R::made_its_folder>("made_its_folder").required());
    }
    friend bool operator==(const ImportRecord&, const ImportRecord&) = default;
};

// Writes and syncs the record of an import about to register `record` (its
// id already given). Blocking; throws wrenfold::Error.
journal::Entry begin(const ImportRecord& record);

// Takes back what the import of `record` made: its registration when the
// registry holds an installation of its id and creation time, and its folder
// in the installations folder when the import made it (registered or not: a
// kill can come between making the folder and saving the registry). An id
// that another installation holds now is that one's: nothing is touched.
// Blocking; throws wrenfold::Error when something stays (also without a
// registry).
void undo(const ImportRecord& record);

// Undoes the import of every record in `root` that no import of this process
// holds, then removes the record; an undo that fails keeps its record for the
// next start. Blocking; never fails.
void recover_interrupted_imports(const std::filesystem::path& root);

// The start-up step: recover_interrupted_imports(operations_dir()) off the runtime threads.
boost::asio::awaitable<void> recover_interrupted_imports();

}  // namespace wrenfold::installation::import::recovery
