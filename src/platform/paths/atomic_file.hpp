#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace wrenfold::paths {

// Writes `bytes` to `temp` (created afresh with `mode`, never through an
// existing file or link), syncs it, renames it over `path` and syncs the
// folder. Readers see the old or the new content, never a part. On failure
// the temporary file is removed, `path` is left as it was, and the errno of
// the failing step is returned; 0 on success.
int write_atomically(const std::filesystem::path& path, std::string_view bytes,
                     const std::filesystem::path& temp, mode_t mode = 0600);

// `path` + ".tmp", the usual temporary name beside a file.
std::filesystem::path temp_beside(const std::filesystem::path& path);

}  // namespace wrenfold::paths
