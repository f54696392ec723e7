#pragma once

// Making a game directory's "mods" ready for another version of its pack:
// files of the old version the new one does not keep are deleted, the user's
// own files in the way of new pack files are moved into
// ".wrenfold-user-backup", and mods the user switched off are noted so that
// their successors can be switched off again after the installation.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "modification/modpacks/formats.hpp"
#include "modification/modpacks/lock.hpp"

namespace wrenfold::modification::modpacks {

inline constexpr std::string_view kUserBackupName = ".wrenfold-user-backup";

// Gives the target file names to switch off again once installed. Without a
// readable lock (`inferred`) the whole "mods" is moved into the backup folder
// instead. Blocking; throws wrenfold::Error at the first failing file, what
// was handled before stays handled.
std::vector<std::string> prepare_mods_dir(const std::filesystem::path& game_dir,
                                          const std::vector<LockedFile>& current,
                                          const PackEntries& target, bool inferred);

// Deletes NAME, then NAME.disabled; a missing file is fine.
// Throws "Failed to remove {}: {}".
void remove_mod_file(const std::filesystem::path& mods_dir, std::string_view name);

// Moves NAME, when there, into ".wrenfold-user-backup/{ms}/" of the game
// directory. Throws "Failed to prepare a backup for {}: {}" or
// "Failed to move {} aside: {}".
void move_aside(const std::filesystem::path& mods_dir, const std::filesystem::path& game_dir, std::string_view name);

// Renames NAME, when there, to NAME.disabled (replacing one). Throws
// "Failed to keep {} disabled: {}".
void disable_mod_file(const std::filesystem::path& mods_dir, std::string_view name);

}  // namespace wrenfold::modification::modpacks
