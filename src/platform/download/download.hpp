#pragma once

// One download into one file, the way every download of the program is made:
// the body streams into its Destination (destination.hpp: a PartFile beside
// the file, or a blob of the resource store) while validators check it; only
// a body that arrived whole, passed every validator and the caller's final
// check is put in place. On any failure, and on cancellation, what was
// written is removed and whatever was at the file's path stays as it was.
//
// The download is one request to the HTTP client's transfer thread with its
// sink (FileSink): the destination is opened before the request is sent, the
// head is checked, the body is validated and written as it arrives, and a
// destination that can be committed without waiting (a file of a batch,
// renamed or linked from the store) is put in place at its last byte, all on
// that thread, so that a file costs one hand-off to the awaiting coroutine.
// A file synced on its own or checked whole (check_file) is finished on the
// blocking pool instead, so that nothing holds up the other transfers.
//
// Limits: no byte past the piece that passes its expected size (the
// expect_size validator) or, when nobody expects one,
// DownloadOptions::size_limit (kUnknownSizeLimit, 4 GiB, by default) is
// written, and the transfer ends within a piece (at most 256 KiB) of it; an
// announced length past either is refused before the body is read. At most
// a piece and the part file's gathering buffer (256 KiB) of a body are held
// in memory per download. A download of known or announced size that the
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
// its journal once, where thousands of fsyncs each wait for a commit. A
// large file's writeback is started as it is put in place (start_writeback),
// so that the sync finds little still to write; a small one's is left to it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/download/destination.hpp"
#include "platform/download/error.hpp"
#include "platform/download/validator.hpp"
#include "platform/net/client.hpp"
#include "platform/net/download.hpp"
#include "platform/paths/free_space.hpp"

namespace wrenfold::download {

// The most of a body that is received and not yet validated and written:
// the sink takes each piece as it comes, so this only bounds a piece.
inline constexpr std::size_t kWriteBatch = std::size_t{1} << 20;

// One received piece: its length and the length the server announced.
using ProgressCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

struct DownloadOptions {
    std::vector<std::unique_ptr<Validator>> validators;
    // For a download into a part file (FileSink's constructor with a path):
    // the finished file's mode, set before it is renamed into place (0755 for
    // a program); check_file and batch below.
    mode_t mode = 0644;
    // Called on the awaiting coroutine's executor as pieces arrive, what
    // came in the last 100 ms at a time; the rest before the download ends.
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
    // The caller has made sure the destination's file system can take the
    // expected size (one check for a whole batch).
    bool room_checked = false;
    // A transfer from which nothing has come for this long, from its request
    // on, fails as broken off (Kind::Incomplete, the failure's kind Timeout).
    std::optional<std::chrono::nanoseconds> silence;
    // Asked on the transfer thread as the download goes: true ends it as
    // cancelled (operation_aborted). Whoever makes it true calls
    // net::wake_downloads() to have that seen at once.
    std::function<bool()> cancelled;
};

// The sink of one download into one file (see the top of this file): what
// download_into runs, and what a caller that runs many downloads through
// net::Client::download_all gives each of them. One attempt each.
class FileSink final : public net::DownloadSink {
  public:
    // Into a part file beside `destination` (options.mode, batch, check_file).
    // `shown`: the address as error texts show it (net::redact_url).
    FileSink(std::filesystem::path destination, DownloadOptions options, std::string shown);
    FileSink(std::unique_ptr<Destination> destination, DownloadOptions options, std::string shown);
    ~FileSink() override;

    // Progress goes to the coroutine that runs on `executor`.
    void report_to(boost::asio::any_io_executor executor);

    void start() override;
    void head(std::uint16_t status, const net::Headers& headers) override;
    void body(std::string_view piece) override;
    void end() override;
    bool cancelled() const override;
    std::optional<Clock::time_point> due() const override;
    void tick(Clock::time_point now) override;

    // Once the transfer has ended (no transfer thread touches the sink any
    // more): whether the file is in place already; else finish() puts it
    // there (blocking). Throws ValidationError or DownloadError.
    bool finished() const { return done_; }
    void finish();
    // Sends the progress still held, on the caller's thread.
    void settle_progress();
    // Removes what was written now.
    void discard();
    // The DownloadError of a transfer that failed with `e` (a ValidationError or a net::Error).
    DownloadError failure(std::exception_ptr e) const;

    const DownloadOptions& options() const { return options_; }
    const Destination& destination() const { return *destination_; }
    // The body's bytes so far, the piece a validator refused included.
    std::uint64_t received() const { return received_; }
    // The length the answer announced, if it did.
    std::optional<std::uint64_t> announced() const { return announced_; }

    // After an attempt that broke off in its body: whether the next may ask
    // for the rest alone. The answer offered byte ranges and a strong
    // validator (a strong ETag; with no ETag, a Last-Modified its Date
    // shows to be strong) and announced its length, every byte that came
    // was written, and the destination can read them back. An answer to
    // resume() that is not that rest ends this: the next attempt starts over.
    bool resumable() const;
    // For the next attempt, which carries the headers given: Range from the
    // bytes in hand and If-Range on the validator. Its head must then be 206
    // with that range and that validator (206 and the rest of the body go on
    // where the last attempt stopped); any other status fails it as usual.
    // Not started again. The whole file is then checked as it lies on disk.
    std::vector<net::Header> resume();
    // Whether the body came in more than one part (a resume was answered).
    bool resumed() const { return resumed_; }

    // What If-Range carries: an entity tag, or a date.
    struct RangeValidator {
        std::string value;
        bool etag = false;
    };

  private:
    struct Progress;
    void room_for(std::uint64_t size) const;
    void post_progress(Clock::time_point now);
    void stop_if_cancelled() const;
    void take_validators();
    void take_rest(std::uint16_t status, const net::Headers& headers);
    bool same_validator(const net::Headers& headers) const;
    void check_on_disk();
    void take_piece(std::string_view piece);
    DownloadError status_error(std::uint16_t status) const;

    std::unique_ptr<Destination> destination_;
    DownloadOptions options_;
    std::string shown_;
    std::optional<std::uint64_t> known_;
    std::optional<std::uint64_t> announced_;
    std::optional<paths::SpaceWatch> space_;
    // The validator whose SHA-1 the destination takes (none: each sees the bytes).
    Validator* by_destination_ = nullptr;
    std::uint64_t received_ = 0;
    bool done_ = false;
    // What a resumed attempt needs: whether the answer offered ranges, its
    // validator, whether every byte that came is written, whether the
    // attempt under way asked for the rest, and whether a rest was taken.
    bool ranges_ = false;
    std::optional<RangeValidator> validator_;
    bool intact_ = true;
    bool resuming_ = false;
    bool resumed_ = false;
    std::unique_ptr<Progress> progress_;
    std::size_t unreported_ = 0;
    Clock::time_point last_report_{};
};

// Downloads `request` through `client` into `destination` (its folder is
// created when missing, unless options.batch). Throws DownloadError;
// cancelling the awaiting coroutine abandons the transfer and removes the
// part file.
boost::asio::awaitable<void> download_into(const net::Client& client, net::Request request,
                                           std::filesystem::path destination, DownloadOptions options = {});

}  // namespace wrenfold::download
