#pragma once

// The import commands: which launchers are installed, the instances of one,
// importing the picked ones one after another, and importing an exported
// instance archive. Imports report "import:progress" and stop through
// "cancel_import" with their operation id.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cancellation/cancellation.hpp"
#include "installation/import/registry.hpp"
#include "installation/import/source.hpp"

namespace wrenfold::ipc {
class CommandTable;
}

namespace wrenfold::installation::import {

// An instance asked for that did not come over whole.
struct IncompleteImport {
    std::string id;
    // A page's translation key ("key|argument"): kMissingFiles for one
    // imported with files missing, the scan's unreadable reason for one that
    // cannot be read; else the error that kept it out, as it is.
    std::string reason;
    // Of that error, when known: its kind (kind_name), HTTP status and the
    // file or folder it is about, for the page to say what happened.
    std::optional<std::string> kind;
    std::optional<std::uint16_t> status;
    std::optional<std::string> subject;
    // With kMissingFiles: the first files that did not arrive, by their
    // place in the instance.
    std::vector<std::string> missing = {};

    static constexpr std::string_view json_name = "IncompleteImport";
    static constexpr auto json_fields() {
        using I = IncompleteImport;
        return std::tuple{json::field<&I::id>("id"), json::field<&I::reason>("reason"),
                          json::field<&I::kind>("kind").omit_if_absent(),
                          json::field<&I::status>("status").omit_if_absent(),
                          json::field<&I::subject>("subject").omit_if_absent(),
                          json::field<&I::missing>("missing").omit_if_empty()};
    }
    bool operator==(const IncompleteImport&) const = default;
};

// "import.incomplete.missingFiles|N": imported, N files did not arrive.
inline constexpr std::string_view kMissingFiles = "import.incomplete.missingFiles";

// What "import_launcher_instances" answers.
struct ImportOutcome {
    std::vector<model::Installation> installations;  // in the order of the ids
    std::vector<IncompleteImport> incomplete;        // in the order of the ids

    static constexpr std::string_view json_name = "ImportOutcome";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&ImportOutcome::installations>("installations"),
                          json::field<&ImportOutcome::incomplete>("incomplete")};
    }
};

// Adds "detect_launchers", "scan_launcher_instances",
// "import_launcher_instances" and "import_modpack_archive".
void register_commands(ipc::CommandTable& table);

// The ten launchers in kind order, absent ones with no root. Blocking.
std::vector<registry::DetectedLauncher> detect_launchers();

// The instances of a launcher, from the folder the user picked or its own.
// Throws "Unknown launcher: {}" or the error of registry::resolve_root. Blocking.
std::vector<common::ExternalInstance> scan_launcher_instances(std::string_view kind,
                                                              const std::optional<std::string>& root);

// Imports the ids one by one with "copying" i/total before each and "done"
// total/total at the end; a cancellation is seen before the next id, the one
// in progress always finishes. Ids that fail are logged and named in
// `incomplete` with why; when none was imported and some failed, throws
// wrenfold::Error with the "id: error" texts joined by "; ". Blocking.
ImportOutcome import_each(const source::InstanceSource& source, const std::filesystem::path& root,
                          const std::vector<std::string>& ids, const std::string& operation_id,
                          const cancellation::CancelWatch& cancel);

}  // namespace wrenfold::installation::import
