#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

namespace wrenfold::paths {

// Writes `bytes` to `temp` (created afresh with `mode`, never through an
// existing file or link), syncs it, renames it over `path` and syncs the
// folder. Readers see the old or the new content, never a part. On failure
// the temporary file is removed, `path` is left as it was, and the errno of
// the failing step is returned; 0 on success.
int write_atomically(const std::filesystem::path& path, std::string_view bytes,
                     const std::filesystem::path& temp, mode_t mode = 0600);

// The same for content made piece by piece: `produce` gets a function that
// appends one piece to the temporary file (giving the errno of a failed
// write, or 0) and gives the first such errno, or 0. An exception from
// `produce` removes the temporary file and goes on to the caller.
using AppendPiece = std::function<int(std::string_view)>;
int write_atomically_with(const std::filesystem::path& path, const std::function<int(const AppendPiece&)>& produce,
                          const std::filesystem::path& temp, mode_t mode = 0600);

// Writes all of `bytes` to `fd`, retrying interrupted and short writes; the
// errno of a failed write, or 0.
int write_all(int fd, std::string_view bytes);

// Syncs a folder after a rename in it; best effort, since the rename itself
// has happened. An empty path is the working folder.
void fsync_directory(const std::filesystem::path& dir);

// `path` + ".tmp", the usual temporary name beside a file.
std::filesystem::path temp_beside(const std::filesystem::path& path);

// `path` + "." + random letters + ".tmp": the temporary name of one write
// alone, for files that several writers may replace at the same time.
std::filesystem::path unique_temp_beside(const std::filesystem::path& path);

}  // namespace wrenfold::paths
