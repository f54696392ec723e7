#pragma once

// The batch driver: many files from one list, the way the game files and
// the content files are fetched. The HTTP client's transfer threads keep
// `parallel` of them in flight (net::DownloadList), each file made by its
// caller only as its slot frees; every file gets several attempts, each
// through a fresh FileSink (download.hpp), with a pause growing between
// them; the batch can stop at its first failed file and be cancelled at
// once; its progress (bytes, files, whether the link is stalled) goes to
// one callback.
//
// What is tried again: a connection reset or broken before the answer, a
// head or body silent past its limit, a server under the low-speed floor, a
// body cut short, a 5xx or 429 answer. What is not: a connection refused or
// a name that does not resolve, any other status, a body that arrived whole
// and failed its size or digest, a file the disk could not take, a cancel.
//
//   download::BatchRun run;
//   run.size = files.size();
//   run.make = [&](std::size_t i) { return download::BatchFile{request_of(i), sink_maker_of(i)}; };
//   run.failed = [&](std::size_t i, std::exception_ptr e, const download::FileSink* sink) { return e; };
//   const auto first = co_await download::run_batch(client, std::move(run));
//
// An attempt after a body that broke off asks for the rest alone where the
// answer offered byte ranges with a strong validator (FileSink::resumable):
// the same sink goes on, and the size and digest are checked over the whole
// file as it lies on disk; an answer of the whole file, or a part other than
// the one asked for, starts the file over. A resumed file that fails its
// check gets one fresh whole attempt, whatever attempts are left.
//
// Callbacks other than on_progress's posting come on the transfer threads
// (several at once for different files): they must not wait for others.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "platform/download/download.hpp"
#include "platform/net/client.hpp"
#include "platform/net/download.hpp"

namespace wrenfold::download {

// How many attempts a file of a batch gets, and the pauses before the
// second and each further one (doubling up to max_pause).
struct Attempts {
    std::uint32_t max = 5;
    std::chrono::nanoseconds first_pause = std::chrono::milliseconds(500);
    std::chrono::nanoseconds max_pause = std::chrono::seconds(4);

    std::chrono::nanoseconds pause_after(std::uint32_t attempt) const;
};

// Whether an attempt that failed with `failure` (what the transfer or the
// sink threw) may pass another time; see the top of this file.
bool worth_another_attempt(std::exception_ptr failure);

// What a batch says of itself. `link`: Moving while bytes arrive; Waiting
// once every transfer under way has been silent for BatchRun::stalled_after;
// Retrying once a file failed an attempt and is to be tried again (until
// bytes arrive again), with that next attempt's number.
struct BatchStatus {
    enum class Link { Moving, Waiting, Retrying };
    std::uint64_t bytes = 0;       // body bytes kept so far (a failed attempt's are taken back)
    std::uint64_t taken_back = 0;  // of those that arrived, the bytes taken back so far
    std::uint64_t files = 0;       // files in place
    std::uint64_t announced = 0;   // lengths announced by files of unknown size, once each
    Link link = Link::Moving;
    std::uint32_t attempt = 0;     // Retrying: the attempt about to be made
    std::uint32_t attempts = 0;    // of this many
};

// One file of a batch as its caller makes it.
struct BatchFile {
    net::Request request;
    // The sink of one attempt, made as it starts: a fresh destination each time.
    std::function<std::unique_ptr<FileSink>()> sink;
    // The body's size when the caller knows it (0: unknown): an announced
    // length of an unknown one is added to BatchStatus::announced once.
    std::uint64_t size = 0;
    // The file failed its last attempt with `failure`: the error the batch
    // answers with (BatchRun::failed when none). `sink`: the last attempt's,
    // before what it wrote is removed; none when it could not be made.
    std::function<std::exception_ptr(std::exception_ptr, const FileSink*)> failed = nullptr;
};

// The first file that failed its last attempt (in the order they failed),
// with what `failed` made of its failure; or the first not started because
// the batch had stopped (`unstarted`, error operation_aborted).
struct BatchFailure {
    std::size_t index = 0;
    std::exception_ptr error;
    bool unstarted = false;
};

struct BatchRun {
    std::size_t size = 0;
    // File i, on a transfer thread as a slot frees; a throw fails that file
    // (failed() is told, with no sink).
    std::function<BatchFile(std::size_t)> make;
    // File i is in place.
    std::function<void(std::size_t)> placed = nullptr;
    // File i could not be made, or failed its last attempt and says nothing
    // of it itself (BatchFile::failed): the error the batch answers with.
    std::function<std::exception_ptr(std::size_t, std::exception_ptr, const FileSink*)> failed = nullptr;
    std::size_t parallel = 1;
    Attempts attempts;
    // A transfer from which nothing has come for this long fails the attempt.
    std::optional<std::chrono::nanoseconds> silence;
    // The first failed file stops the others (they end as cancelled).
    bool stop_at_first_failure = false;
    // True ends every transfer as cancelled; whoever makes it true calls
    // net::wake_downloads().
    std::function<bool()> cancelled = nullptr;
    // At most every 100 ms while anything changes, at each change of
    // `link`, and once at the end; on a transfer thread (the last on the
    // awaiting one).
    std::function<void(const BatchStatus&)> on_progress = nullptr;
    // Silence of every transfer under way that makes the link Waiting.
    std::chrono::nanoseconds stalled_after = std::chrono::seconds(3);
};

// Runs the batch to its end: every file placed or failed (or, once it
// stopped, not started). Gives the first failure, none when every file is in
// place. Abandoning the awaiting coroutine ends the transfers and throws
// operation_aborted.
boost::asio::awaitable<std::optional<BatchFailure>> run_batch(net::Client client, BatchRun run);

}  // namespace wrenfold::download
