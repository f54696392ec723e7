#pragma once

// The batch fetcher behind every game-file download. A caller fills `items`
// and runs the service: files already present with their expected size are
// kept, the rest are fetched through the batch driver (download::run_batch)
// with bounded parallelism, its attempts and pauses and SHA-1 verification,
// and every item gets one result. One bad file never fails the batch. The
// size pass stats each file by its name in its folder, opened once. The
// files to fetch go to the HTTP client's transfer threads as one list: a
// file's transfer state is made as a slot frees and is gone once it ended,
// and it is written, checked, renamed and retried there, so a file costs no
// thread hop and a batch of thousands holds little more than its items.
//
// What is tried again is the batch driver's: a connection reset or broken
// before the answer, a silent or too slow transfer, a body cut short, a 5xx
// or 429 answer. A refused connection, a name that does not resolve, any
// other status, a body that failed its size or digest and a file the disk
// could not take end the file's attempts.
//
// Each file streams into a temporary file beside its destination and is
// renamed into place (mode 0755) only once its size and digest checked out,
// so a name in the game directory never holds a partial or unverified body.
// A batch makes the folders of its files once each up front and renames its
// files into place unsynced; once every transfer has ended it makes them
// durable in one step (one syncfs per file system) before run() returns, so
// a batch that returned has its files on disk.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "game/downloader/downloader.hpp"
#include "game/downloader/error.hpp"

namespace wrenfold::game::downloader::service {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// One file to fetch.
struct DownloadData {
    std::string url;              // empty: nothing to fetch
    std::string path;             // destination (its bytes, as in DownloadOutput)
    std::string sha1;             // 40 hexadecimal digits, or empty
    std::uint64_t size = 0;       // 0: not known

    bool operator==(const DownloadData&) const = default;
};

using DownloadResult = std::expected<DownloadOutput, error::DownloadError>;

// A body that sends nothing for this long is abandoned and the attempt fails;
// one that trickles is ended by the HTTP client's low-speed floor instead.
inline constexpr std::chrono::milliseconds kStallTimeout{std::chrono::seconds(30)};

class DownloaderService {
  public:
    // parallelism from the `parallel_downloads` setting (0 counts as 1), 5 attempts.
    DownloaderService();

    std::vector<DownloadData> items;
    std::uint16_t parallelism = 1;
    std::uint16_t max_attempts = 5;
    std::chrono::milliseconds stall_timeout = kStallTimeout;

    // One result per item: first the items found present (input order), then
    // the fetched ones (input order). Items with the same destination are
    // fetched once and share the result. Throws ClientDownloaderError
    // (DownloadError kind) only when a check of present files fails as a job,
    // or (IO kind) when the fetched files cannot be made durable.
    awaitable<std::vector<DownloadResult>> run(SharedReporter reporter = nullptr) const;
};

// Throws when an item of a batch did not land: `results` as run() gave them
// for `items`, `refused` the items turned away before the batch. The disk
// under `game_dir` full for what is still missing: ClientDownloaderError IO
// "The disk is full: not enough free space in <game_dir> ..." (kind disk).
// Else "{n} file(s) failed to download or verify: <first file name>" and, for
// more than one, " and {n-1} more" (UnknownError), with the kind of the first
// failure that has one. Every failure is logged.
awaitable<void> require_all(const std::vector<DownloadResult>& results, const std::vector<DownloadData>& items,
                            std::filesystem::path game_dir, const std::vector<error::DownloadError>& refused = {});

// run() and require_all() of its items: a batch whose every file must land.
awaitable<void> run_all(const DownloaderService& service, std::filesystem::path game_dir,
                        SharedReporter reporter = nullptr);

// Forward to the reporter under its lock; nothing without one.
void report_phase(const SharedReporter& reporter, DownloadPhase phase, std::uint64_t max);
void report_progress(const SharedReporter& reporter, std::uint64_t amount);
void report_item(const SharedReporter& reporter, std::string_view item);
void report_done(const SharedReporter& reporter);

// Extracts the native libraries (".so", ".dll", ".dylib", ".jnilib") of a
// ZIP archive into `destination` by their bare file names, on the blocking
// pool. Entries that would leave the archive root are skipped; an existing
// target is never overwritten. Throws ClientDownloaderError (IO or ZipError).
awaitable<void> unzip_natives(std::string archive, std::string destination);
// The same on the caller's thread, for a job on the blocking pool.
void unzip_natives_here(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace wrenfold::game::downloader::service
