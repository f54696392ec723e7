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
// What is tried again (worth_another_attempt, a table in batch_test.cpp):
// a connection that could not be made (refused, unreachable, timed out
// connecting), one reset, broken or ended short before the answer was whole, a head or body silent
// past its limit, a server under the low-speed floor, a body cut short, a
// 5xx or 429 answer. While the machine has no route at all, the next attempt
// waits for one, within the time the file's attempts would take. What is not
// tried again: a name that does not resolve or whose lookup timed out (the
// resolver has waited its own time already), any other status, a body that
// arrived whole and failed its size or digest, a file the disk could not
// take, a cancel. The file's failure comes to its caller as a value
// (FileFailure), judged here once.
//
//   download::BatchRun run;
//   run.size = files.size();
//   run.make = [&](std::size_t i) { return download::BatchFile{request_of(i), sink_maker_of(i)}; };
//   run.failed = [&](std::size_t i, const download::FileFailure& f) { return f.error; };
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
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/download/download.hpp"
#include "platform/error.hpp"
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
    // The time every attempt may take, each up to `per_attempt`, with the
    // pauses between them: how long a file waits for a route at most.
    std::chrono::nanoseconds span(std::chrono::nanoseconds per_attempt) const;
};

// What ended an attempt, as the retry rule and the callers see it.
enum class Cause {
    Connect,    // no connection could be made: refused, unreachable, no route, timed out connecting
    Lookup,     // the name was not found, or its lookup did not end in time
    Status,     // an answer outside 2xx
    Broken,     // the connection broke before the answer or the body was whole (a reset)
    Short,      // the answer ended short of its announced length, or went on with another part
    Silent,     // nothing came within the head's or the body's limit
    TooSlow,    // the server stayed under the low-speed floor
    Damaged,    // the body came whole and failed its size or digest
    File,       // the file could not be made, written or put in place
    Cancelled,  // the batch was cancelled or had stopped
    Other,      // anything else (a TLS failure, a proxy's refusal, a file that could not be made)
};

// An attempt's end judged from what the transfer or the sink threw.
struct AttemptEnd {
    Cause cause = Cause::Other;
    std::uint16_t status = 0;  // Status: the answer's
    ErrorClass error_class;    // the failure's kind and subject, for the page
};
AttemptEnd judge_attempt(std::exception_ptr failure);

// The retry rule of files (see the top of this file).
bool worth_another_attempt(const AttemptEnd& end);
// With no route at all, the next attempt waits for one.
bool waits_for_route(const AttemptEnd& end);

// A file that failed its last attempt, as the batch hands it to its caller.
struct FileFailure {
    Cause cause = Cause::Other;
    std::uint16_t status = 0;
    bool answered = false;  // the last attempt's answer had come (its head)
    ErrorClass error_class;
    // What ended the last attempt, as the transfer or the sink threw it
    // ("cancelled", kind Cancelled, for the caller's cancel).
    std::exception_ptr error;
    std::uint32_t attempts = 0;              // made, the last one included (0: none started)
    std::chrono::nanoseconds over{};         // from the first attempt's start to the last one's end
    std::uint64_t received = 0;              // the last attempt's body bytes, a refused piece included
    std::optional<std::uint64_t> announced;  // the length the last answer announced
    std::string detail;                      // Damaged: what the check found ("has SHA-1 …, expected …")

    // The last cause's text, and after more than one attempt how many were
    // made and over how long: "…: Connection refused; tried 5 times over 67 s".
    std::string text() const;
    // Its words after the cause: "; tried 5 times over 67 s", or "".
    std::string tried() const;
};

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
    // The file failed its last attempt: the error the batch answers with
    // (BatchRun::failed when none).
    std::function<std::exception_ptr(const FileFailure&)> failed = nullptr;
};

// The first file that failed its last attempt (in the order they failed),
// with what `failed` made of its failure; or the first not started because
// the batch had stopped (`unstarted`, cause Cancelled, error
// operation_aborted).
struct BatchFailure {
    std::size_t index = 0;
    FileFailure failure;
    std::exception_ptr error;
    bool unstarted = false;
};

struct BatchRun {
    std::size_t size = 0;
    // File i, on a transfer thread as a slot frees; a throw fails that file
    // (failed() is told: cause Other, or the Error's own kind, no attempt).
    std::function<BatchFile(std::size_t)> make;
    // File i is in place.
    std::function<void(std::size_t)> placed = nullptr;
    // File i could not be made, or failed its last attempt and says nothing
    // of it itself (BatchFile::failed): the error the batch answers with.
    std::function<std::exception_ptr(std::size_t, const FileFailure&)> failed = nullptr;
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
