#pragma once

// The one download road of the HTTP client: a request carries its sink from
// the start, and the client's transfer thread feeds it (head, body, end)
// and keeps a list of such downloads in flight from its own loop, so that a
// file costs its caller one completion instead of a hop per step.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/net/client.hpp"

namespace wrenfold::net {

// Content-Length as announced in `headers`, if any.
std::optional<std::uint64_t> content_length_of(const Headers& headers);

// Where a download's bytes go. The client's transfer thread drives it from
// the start: start() before the request is sent, head() with the final
// response's head (after every redirect), body() with each piece as it
// arrives, end() once the body came whole. Any of them may throw to refuse:
// the transfer ends and the download fails with what was thrown. They hold
// up every transfer while they run: a sink may open, write and hash a file,
// never wait for other threads.
class DownloadSink {
  public:
    using Clock = std::chrono::steady_clock;

    virtual ~DownloadSink() = default;
    // Before each attempt's request (a retried job starts afresh).
    virtual void start() {}
    virtual void head(std::uint16_t status, const Headers& headers) = 0;
    virtual void body(std::string_view piece) = 0;
    virtual void end() = 0;
    // Asked once per turn of the transfer loop: true ends the download as
    // cancelled (operation_aborted). Any thread may make it true and then
    // call wake_downloads() to have it seen at once.
    virtual bool cancelled() const { return false; }
    // A moment at which the sink wants tick() called (held progress to
    // send), or none.
    virtual std::optional<Clock::time_point> due() const { return std::nullopt; }
    virtual void tick(Clock::time_point) {}
    // Asked when its job's done() asked for another attempt: how long the
    // transfer thread waits before start() (no connection is held meanwhile,
    // and cancelled() still ends the job at once).
    virtual std::chrono::nanoseconds pause_before_retry() const { return std::chrono::nanoseconds{0}; }
    // Asked right after start(): headers the attempt's request carries
    // beside its job's own (the range of a resumed download).
    virtual std::vector<Header> attempt_headers() const { return {}; }
};

// One download of a batch (Client::download_all).
struct DownloadJob {
    Request request;
    std::shared_ptr<DownloadSink> sink;
    // A transfer from which nothing has come for this long, from its request
    // on, ends with a net::Error whose timed_out() is true.
    std::optional<std::chrono::nanoseconds> silence;
    // On the transfer thread once an attempt has ended: nullptr when the
    // sink took the whole body, else the failure. True asks for another
    // attempt (start() again and a fresh request).
    std::function<bool(std::exception_ptr)> done;
};

// A list of downloads made one at a time: make(i) is called on a transfer
// thread as a slot frees, once per job (and again for a retry only if the
// job's done asks for it, reusing the job it made); several transfer threads
// may call it at once for different i. A job's request, sink and state live
// from make(i) until its last done(), so a long list holds only what its
// callers keep per entry. make() holds up every transfer of its thread while
// it runs, as a sink does. One that throws ends that job: failed_to_make(i,
// failure) is told of it (on that transfer thread), and without it
// download_all throws the first such failure once every job has ended.
struct DownloadList {
    std::size_t size = 0;
    std::function<DownloadJob(std::size_t)> make;
    std::function<void(std::size_t, std::exception_ptr)> failed_to_make = nullptr;
};

// Makes the transfer loop look at the sinks' cancelled() now.
void wake_downloads();

// Downloads `request` through `client` into `sink` (see DownloadSink),
// following redirects by the client's policy on the transfer thread. Throws
// what the sink threw, or net::Error; abandoning the awaiting coroutine ends
// the transfer. `silence`: see DownloadJob.
awaitable<void> download(Client client, Request request, std::shared_ptr<DownloadSink> sink,
                         std::optional<std::chrono::nanoseconds> silence = std::nullopt);

// Runs every job through `client`, at most `parallel` at once: the transfer
// thread keeps them in flight from its own loop, starting the next as one
// ends, and tells each job's `done` of its end. A long list is shared by up
// to eight transfer threads (each with its own connections), each taking the
// next job as one of its transfers ends; their `done` calls may then come at
// the same time. Completes once every job has ended;
// abandoning the awaiting coroutine ends those still running (no further
// `done` is called) and throws operation_aborted.
awaitable<void> download_all(const Client& client, DownloadList jobs, std::size_t parallel);
// The same over jobs made already.
awaitable<void> download_all(const Client& client, std::vector<DownloadJob> jobs, std::size_t parallel);

}  // namespace wrenfold::net
