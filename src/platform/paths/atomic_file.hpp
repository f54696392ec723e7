#pragma once

// How the launcher writes a file so that a crash or power cut leaves the old
// content or the new, never a part: a temporary file beside it, synced, renamed.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace wrenfold::paths {

// Writes `bytes` to `temp` (created afresh with `mode`, never through an
// existing file or link), syncs it, renames it over `path` and syncs the
// folder. Readers see the old or the new content, never a part. On failure
// the temporary file is removed, `path` is left as it was, and the errno of
// the failing step is returned; 0 on success. A failed sync of the folder
// after the rename is a failure too: the new content is in place then, but
// a power cut may still take it back.
int write_atomically(const std::filesystem::path& path, std::string_view bytes,
                     const std::filesystem::path& temp, mode_t mode = 0600);

// write_atomically without the folder's sync: 0 once the new content is in
// place. The caller syncs the folder (fsync_directory) and decides what a
// failed sync means: a document save puts the old content back then, so
// that its answer, memory and the file agree.
int write_and_rename(const std::filesystem::path& path, std::string_view bytes, const std::filesystem::path& temp,
                     mode_t mode = 0600);

// A failed atomic write: "{context}: {errno text}", or the errno text alone
// without a context, with the kind of the errno (a full disk is Disk) and the
// file as its subject when given.
class WriteError : public Error {
  public:
    WriteError(int code, std::string_view context, std::string subject = {});
    int code() const { return code_; }

  private:
    int code_;
};

// write_atomically that throws WriteError on failure.
void write_atomically_or_throw(const std::filesystem::path& path, std::string_view bytes,
                               const std::filesystem::path& temp, mode_t mode, std::string_view context = {});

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

// Syncs a folder after a rename, link or removal in it, so that the change
// of names survives a power cut: the errno of a failed open or sync, else 0.
// An empty path is the working folder.
[[nodiscard]] int fsync_directory(const std::filesystem::path& dir);

// What a folder's sync answers instead of asking its disk, for tests: the
// errno to fail with, or 0 to sync as usual. None: every folder is synced.
// A file system that refuses the sync of a folder is rare and cannot be made
// on demand; this stands in for it.
using FolderSyncFault = std::function<int(const std::filesystem::path&)>;
void replace_folder_sync_fault(FolderSyncFault fault);

// The temporary names, one for each kind of file. A temporary file always
// lies beside what it replaces, so that the rename never crosses file systems.

// `path` + ".tmp": a file that one writer at a time replaces.
std::filesystem::path temp_beside(const std::filesystem::path& path);

// `path` + "." + a unique part + ".tmp": the temporary name of one write
// alone, for files that several writers may replace at the same time.
std::filesystem::path unique_temp_beside(const std::filesystem::path& path);

// The path with its extension replaced by "tmp" ("common.json": "common.tmp"):
// the launcher's own documents, saved through platform/document.
std::filesystem::path temp_replacing_extension(const std::filesystem::path& path);

// `stem` + a unique part: a name of its own in a folder (a stem that begins
// with a dot keeps it out of listings). The unique part is the process id,
// "-", the time in nanoseconds, "-", a process-wide counter: no other
// temporary file of this process has it at the same time.
std::string unique_temp_name(std::string_view stem);

// Whether `name` is one unique_temp_name(stem) gave in the process `pid` at
// or after `since_nanos` (the time since the epoch): a leftover of an
// operation of that process that began then.
bool is_unique_temp_name_of(std::string_view name, std::string_view stem, std::int64_t pid,
                            std::int64_t since_nanos);

}  // namespace wrenfold::paths
