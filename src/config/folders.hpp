#pragma once

// Where the launcher keeps its files: its own folder and the default game
// folder, found from the user's environment once per process.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/sync/lazy.hpp"

namespace wrenfold::config::folders {

// The launcher's own directory and the default game directory, both under the
// user's data directory; resolved and created once per process.
struct FileUtil {
    std::filesystem::path launcher_dir;   // <base>/.wrenfold
    std::filesystem::path minecraft_dir;  // <base>/.minecraft
};

// The home directory of user `uid`: `home_env` ($HOME) when it is absolute,
// else the account database's entry; empty when neither names one.
std::filesystem::path resolve_home_dir(const char* home_env, uid_t uid);

// resolve_home_dir over $HOME and the process's user, afresh on each call.
std::filesystem::path home_dir();

// The base directory: $XDG_DATA_HOME when it is absolute, else ~/.local/share;
// nothing when there is no home directory either. Arguments are the
// environment value (may be null) and the home directory (may be empty).
std::optional<std::filesystem::path> resolve_base_dir(const char* xdg_data_home,
                                                      const std::filesystem::path& home);

// The fallback without a home: "wrenfold-<uid>" in `tmp`, created owner-only.
// One that exists but is not a folder of this user's alone (a link, another
// owner, group or world access) is never used: a fresh private folder is
// made beside it instead, so launcher files never land where others can
// reach them.
std::filesystem::path private_temp_dir(const std::filesystem::path& tmp);

// resolve_base_dir over the process environment, afresh on each call; without
// a home, the private temporary folder under $TMPDIR (else "/tmp"), chosen
// once per process.
std::filesystem::path base_dir();

FileUtil build_file_util();

inline sync::Lazy<FileUtil, build_file_util> FILE_UTIL;

// The file whose lock one launcher process at a time holds:
// <base>/.wrenfold/wrenfold.lock, resolved afresh; creates nothing. It is
// resolved without FILE_UTIL so that the lock can be taken before logging.
std::filesystem::path lock_file();

// <base>/.wrenfold/operations: the records of operations of several steps
// while they run (platform/journal), read back by the next start.
std::filesystem::path operations_dir();

// <base>/.wrenfold/tmp: the launcher's own temporary folders (an archive
// import's extraction); what a kill left there goes at the next start.
std::filesystem::path temp_dir();

// <base>/Wrenfold/logs, resolved afresh; creates nothing (but the private
// temporary base, when there is no home).
std::filesystem::path logs_dir();

}  // namespace wrenfold::config::folders
