#pragma once

// Putting one modpack version into a game directory: its listed files
// downloaded with bounded parallelism (files already there with the right
// size and digest are kept), their origins recorded in the mods cache, then
// its override folders copied out of the archive.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cancellation/cancellation.hpp"
#include "modification/content_download.hpp"
#include "modification/modpacks/formats.hpp"

namespace wrenfold::zip {
class Archive;
}

namespace wrenfold::modification::modpacks {

struct InstallTarget {
    std::filesystem::path game_dir;
    std::string progress_id;
    std::string installation_id;
    std::string name;
    cancellation::CancelWatch cancel;
    // The install made `game_dir`: nothing in it is the player's, so no link
    // found below it is followed. Else a folder that is there already leads
    // where the player's link in it leads.
    bool made_its_folder = false;
};

// Gives the folders it wrote into (each once), for the lock to make them
// durable: any of them may lie on another file system through a link.
// Throws wrenfold::Error: "cancelled", "Failed to download modpack file {}: {}",
// the ZIP reader's text or "Failed to write modpack override {}: {}". What was
// written stays. `archive` must outlive the awaiting.
awaitable<std::vector<std::filesystem::path>> install_pack_contents(const zip::Archive& archive, PackEntries entries,
                                                                    std::vector<std::string> override_prefixes,
                                                                    InstallTarget target);
// The same from archive bytes held in memory; bytes that are no archive throw
// "Failed to re-read modpack archive: {}".
awaitable<std::vector<std::filesystem::path>> install_pack_contents(std::string archive, PackEntries entries,
                                                                    std::vector<std::string> override_prefixes,
                                                                    InstallTarget target);

// Whether install_pack_contents places the entry: it has a download address
// and its path stays inside the game directory.
bool placeable(const PackEntry& entry);

// The entries install_pack_contents leaves out, in entry order, each logged
// as a warning; a CurseForge file without an address comes with its
// project's page.
std::vector<content::SkippedFile> skipped_entries(const PackEntries& entries);

// False when `target` exists with the entry's size (any size when it gives
// none) and, when the entry names one, its digest. Blocking.
bool needs_download(const std::filesystem::path& target, const PackEntry& entry);

// True for a relative path whose ".." components never climb above its start.
bool is_confined(std::string_view path);

// Copies the archive's files below `prefix` into the game directory, in
// archive order; links and hostile names are skipped. Each folder is reached
// as the pack's files' are (InstallTarget::made_its_folder: `new_folder`),
// and made, without following a link put in meanwhile. Throws wrenfold::Error.
// Limit: the recorded sizes of the files to write are added up first and
// compared with the game directory's free space; overrides that cannot fit
// are refused before any is written (paths::NoSpaceError, "Not enough free
// space in {}: the modpack's override folder needs {}, {} are free").
// `written`, when given, gets the folders written into.
void extract_overrides_from_zip(const zip::Archive& archive, std::string_view prefix,
                                const std::filesystem::path& game_dir,
                                std::set<std::filesystem::path>* written = nullptr, bool new_folder = false);

// The part of `entry_path` after the whole components of `prefix`, if that
// stays below its start; none otherwise.
std::optional<std::string> relative_override_path(std::string_view entry_path, std::string_view prefix);

}  // namespace wrenfold::modification::modpacks
