#pragma once

#include <filesystem>

#include "platform/sync/lazy.hpp"

namespace wrenfold::util::file {

// The launcher's own directory and the default game directory, both under the
// user's data directory; resolved and created once per process.
struct FileUtil {
    std::filesystem::path launcher_dir;   // <base>/.wrenfold
    std::filesystem::path minecraft_dir;  // <base>/.minecraft
};

// The base directory: $XDG_DATA_HOME when it is absolute, else ~/.local/share;
// the home directory when neither can be named; the temporary directory when
// there is no home either. Arguments are the environment values (may be null).
std::filesystem::path resolve_base_dir(const char* xdg_data_home, const char* home, const char* tmpdir);

// resolve_base_dir over the process environment, afresh on each call.
std::filesystem::path base_dir();

FileUtil build_file_util();

inline sync::Lazy<FileUtil, build_file_util> FILE_UTIL;

// <base>/Wrenfold/logs, resolved afresh; creates nothing.
std::filesystem::path logs_dir();

}  // namespace wrenfold::util::file
