#pragma once

// Removing an installation: its record, what the resource stores and the
// snapshots keep for it, and its game directory when that is the
// installation's own folder inside the installations directory.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "installation/busy.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::installation {

enum class RemovedFiles {
    Deleted,              // deleted, or nothing was at the default place
    KeptCustomDirectory,  // the installation's own game directory, left untouched
};

constexpr auto json_enum(RemovedFiles*) {
    return json::strict_enum<RemovedFiles>(
        {{RemovedFiles::Deleted, "deleted"}, {RemovedFiles::KeptCustomDirectory, "kept_custom_directory"}});
}

struct InstallationRemoval {
    RemovedFiles files = RemovedFiles::Deleted;
    std::string game_directory;  // as text

    static constexpr std::string_view json_name = "InstallationRemoval";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&InstallationRemoval::files>("files"),
                          json::field<&InstallationRemoval::game_directory>("game_directory")};
    }
    bool operator==(const InstallationRemoval&) const = default;
};

// What a removal does with the installation's own folder.
enum class FolderAction {
    Delete,  // when it is an installation folder
    Keep,    // the undoing of an operation that did not make the folder itself
};

// A failure of a removal after the record was taken out: the folder was
// refused or could not be deleted, and stays; the installation is no longer
// listed.
class FolderLeftError : public Error {
  public:
    using Error::Error;
};

// The removal itself: blocking file-system work that also starts the store
// sweep as a task of the runtime. Throws wrenfold::Error with the texts
// "Installations config not initialized" and "Installation {} not found"
// (nothing changed), and FolderLeftError with "{} is not an installation
// folder" and "{}: {}" (path, system error); the record stays removed
// whatever fails after it was taken out. With FolderAction::Keep the game
// directory is left as it is (reported as kept).
InstallationRemoval remove_installation_now(std::string id, FolderAction folder = FolderAction::Delete);

// The command: refuses an installation that is busy (refuse_if_busy, its
// launch sessions and copies too), then removes it on the blocking pool. A
// folder left behind is answered as "inst.remove.unlisted|<its failure>"
// with that failure as the cause, so that the page says the installation is
// gone from the list although its folder stays.
boost::asio::awaitable<InstallationRemoval> remove_installation(std::string id);

// True when `dir` resolves to a folder directly inside the resolved
// installations directory and is not the shared game directory.
bool is_installation_folder(const std::filesystem::path& dir);

}  // namespace wrenfold::installation
