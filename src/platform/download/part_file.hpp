#pragma once

// The file a download is written to before it is put in place: beside its
// destination (same folder, so the final rename is atomic), created
// exclusively and owner-only (or, for a batch of public game files, with
// their final mode), never through an existing file or link, and
// removed when it is dropped without being committed, on every failure and
// on cancellation. All calls block: make them on the blocking pool.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/download/destination.hpp"
#include "platform/paths/beneath.hpp"

namespace wrenfold::download {

class PartFile {
  public:
    // A fresh file named ".<destination name>.part-<unique>" beside
    // `destination`, whose folder is created when missing; with
    // `folder_exists` (a batch that made its folders up front) only once
    // the file is found not to fit without it. Made with
    // `mode` (less the process's umask), and held with an exclusive flock(2)
    // while it is open, so that a sweep tells a live download from one a
    // kill left (remove_abandoned_part_files), unless no other process can
    // sweep it (part_files_unshared). With `below`, the
    // destination's folder, it is reached again without following a link
    // (paths::FolderBelow::create_file, the folder made when missing), and
    // renamed and synced through the folder's descriptor that `below` holds
    // (and outlives the part file): a link put in on the way meanwhile is
    // refused and nothing is written where it leads. Throws DownloadError
    // (Kind::File).
    explicit PartFile(std::filesystem::path destination, bool folder_exists = false, mode_t mode = 0600,
                      const paths::FolderBelow* below = nullptr);
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile();

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& destination() const { return destination_; }

    // Appends. Small pieces gather in memory and reach the file in larger
    // writes; every few MiB the kernel is asked to start writing back what
    // came before, so that commit() has little left to wait for. Throws
    // DownloadError (Kind::File).
    void write(std::string_view bytes);

    // Writes out what has gathered, so that path() holds every byte given.
    void flush();

    // flush(), then shows the body to `see`: from memory where all of it
    // had gathered there, else as the open file.
    void show(const SeePlacing& see);

    // Writes out what has gathered, then reads the file from its first
    // byte to `see`, at most `limit` bytes; gives how many there were.
    // Throws DownloadError (Kind::File).
    std::uint64_t read_back(const std::function<void(std::string_view)>& see, std::uint64_t limit);

    // Writes out what has gathered, gives the file `mode` (no call when it
    // was made with it), makes it durable and renames it over the
    // destination (readers see the old file or the new one, never a part),
    // then syncs the folder. Without `durable` the file and its folder are
    // not synced: the caller makes them durable later (sync_file_systems),
    // and the writeback of the file's last part starts now.
    // Throws DownloadError (Kind::File), leaving the destination as it was.
    void commit(mode_t mode, bool durable = true);

  private:
    void write_out(std::string_view bytes);
    // The descriptor of the folder `below` holds. Throws.
    static int held_folder(const paths::FolderBelow& below);

    std::filesystem::path destination_;
    std::filesystem::path path_;
    int fd_ = -1;
    const paths::FolderBelow* below_ = nullptr;
    // The destination's folder as `below` holds it (not closed here), else -1.
    int folder_fd_ = -1;
    mode_t mode_ = 0600;  // what the file was made with
    bool committed_ = false;
    // Pieces not yet written to the file.
    std::string pending_;
    std::uint64_t written_ = 0;
    // Where the writeback started last ends.
    std::uint64_t flushed_ = 0;
};

// Asks the kernel to start writing back what the open file `fd` holds from
// byte `from` on, without waiting: a file made durable later by a sync of its
// whole file system (sync_file_systems) is then mostly on disk by that time.
// Never fails.
void start_writeback(int fd, std::uint64_t from = 0);

// A file of a batch whose unstarted tail is smaller than this is left to the
// batch's one sync: a call per small file cost more than the sync saved (a
// pack of thousands of jars spent a tenth of its time starting writebacks).
inline constexpr std::uint64_t kTailLeftToTheSync = std::uint64_t{256} << 10;

// The process's file-creation mask, read once without changing it; none
// when the system does not tell it.
std::optional<mode_t> process_umask();

// Makes everything written so far to the file systems that hold `folders`
// durable, file data and names alike: one syncfs per file system. Throws
// DownloadError (Kind::File) when a folder cannot be opened or a sync
// fails (a lost writeback of any file there).
void sync_file_systems(std::span<const std::filesystem::path> folders);

// Called before each part file is made, once set: a run's mark (which lets a
// later start take what a kill of the run leaves) is written off the start's
// path, and the first part file waits here until it is durable. Set before
// the first download.
void set_part_file_gate(void (*wait)());

// Said once this process holds the launcher's lock, before its first
// download: a start sweeps only the part files of runs that ended, and no
// start runs beside this one while it holds that lock, so no other process
// can take this one's part files for a killed run's and they are made
// without a flock. Without the lock each part file keeps its flock.
void part_files_unshared();

// How many hex digits a process's identity has.
inline constexpr std::size_t kIdentityDigits = 16;

// What this process's part files carry right after ".part-": its process id
// and a random word drawn once per process, kIdentityDigits lowercase hex
// digits. A run records it, so that a later start takes only the part files
// that run made.
std::string part_file_identity();

// Whether `name` is one that PartFile gives: ".", a name, ".part-" and at
// least ten lowercase hexadecimal digits.
bool is_part_file_name(std::string_view name);

// Whether `name` is a part file made by the process whose part_file_identity
// was `identity`.
bool is_part_file_of(std::string_view name, std::string_view identity);

// Removes the part files below `folder` (links not followed) made by one of
// the processes of `identities` that no writer holds and whose status
// changed before `before` (the start of this process): what killed
// downloads of earlier runs left. A name's shape alone is no proof: a file
// of another identity stays. Gives how many went. Never throws.
std::uint64_t remove_abandoned_part_files(const std::filesystem::path& folder,
                                          std::chrono::system_clock::time_point before,
                                          std::span<const std::string> identities);

// A seam for tests: while a watch lives, `seen` is called on the syncing
// thread with each folder sync_file_systems is about to sync (the first of
// its file system), so a test sees which file systems an operation makes
// durable, and when. One watch at a time.
class SyncWatch {
  public:
    explicit SyncWatch(std::function<void(const std::filesystem::path&)> seen);
    ~SyncWatch();
    SyncWatch(const SyncWatch&) = delete;
    SyncWatch& operator=(const SyncWatch&) = delete;
};

}  // namespace wrenfold::download
