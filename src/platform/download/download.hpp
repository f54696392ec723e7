#pragma once

// One download into one file, the way every download of the program is made:
// the body streams into a PartFile beside the destination while validators
// check it; only a body that arrived whole, passed every validator and the
// caller's final check gets the caller's mode and is renamed over the
// destination. On any failure, and on cancellation, the part file is removed
// and whatever was at the destination stays as it was.
//
// The transfer thread only buffers the body (the streamed body of
// net::BodyStream); validators and the file write run on the blocking pool,
// over what has gathered since the last write, in arrival order, while the
// transfer goes on filling the buffer.
//
// Limits: no byte past the piece that passes its expected size (the
// expect_size validator) or, when nobody expects one,
// DownloadOptions::size_limit (kUnknownSizeLimit, 4 GiB, by default) is
// written, and the transfer ends within a buffer (about 1.25 MiB) of it; an
// announced length past either is refused before the body is read. At most
// about 4 MiB of a body is held in memory per download: the transfer's
// buffer (about 1.25 MiB, past which the transfer is paused until the
// writer takes it) and what the writer has in hand (less than kWriteBatch,
// 1 MiB, plus one buffer). A download of known or announced size that the
// destination's file system cannot take is refused before anything is
// written; one of unknown size (no expected size, no Content-Length) is
// watched against that file system's free space as it is written
// (paths::SpaceWatch) and refused (Kind::File, "Not enough free space in …")
// before it would eat into paths::kUnknownSizeMargin. A transfer under the
// client's low-speed floor (net::LowSpeed) fails with Kind::TooSlow.
//
// Durability: a single download (and every document) is synced before it
// counts as done: the file before its rename, its folder after. A batch of
// many files (a game version's libraries and assets) sets
// DownloadOptions::batch instead: each file is still validated before it is
// renamed into place, but nothing is synced inside the download slots; the
// batch makes all of them durable in one step once they are in place, one
// syncfs per file system (sync_file_systems in part_file.hpp), and only
// then counts as complete. syncfs rather than an fsync of each file and
// folder: one call lets the kernel write everything back at once and commit
// its journal once, where thousands of fsyncs each wait for a commit.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/download/error.hpp"
#include "platform/download/validator.hpp"
#include "platform/net/client.hpp"

namespace wrenfold::download {

// A write to the blocking pool takes at least this much of a body (or its
// end): small pieces gather into one trip instead of one trip each.
inline constexpr std::size_t kWriteBatch = std::size_t{1} << 20;

// One received piece: its length and the length the server announced.
using ProgressCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

struct DownloadOptions {
    std::vector<std::unique_ptr<Validator>> validators;
    // The finished file's mode, set before it is renamed into place (0755 for
    // a program).
    mode_t mode = 0644;
    // Called on the awaiting coroutine's executor as pieces arrive.
    ProgressCallback on_progress;
    // A last check of the complete, validated part file, on the blocking pool
    // before the rename (a signature over the whole file). Throws to refuse
    // it; the exception reaches the caller as it is.
    std::function<void(const std::filesystem::path&)> check_file;
    // The most bytes a body may bring when no validator expects a size.
    std::uint64_t size_limit = kUnknownSizeLimit;
    // One file of a batch: the destination's folder exists already, and the
    // file is renamed into place unsynced (see Durability above).
    bool batch = false;
};

// Downloads `request` through `client` into `destination` (its folder is
// created when missing, unless options.batch). Throws DownloadError;
// cancelling the awaiting coroutine abandons the transfer and removes the
// part file.
boost::asio::awaitable<void> download_into(const net::Client& client, net::Request request,
                                           std::filesystem::path destination, DownloadOptions options = {});

}  // namespace wrenfold::download
