#include "platform/net/engine.hpp"

#include "platform/net/threads.hpp"
#include "platform/net/url.hpp"
#include "platform/paths/free_space.hpp"
#include "platform/runtime/token.hpp"
#include "platform/sysinfo/processors.hpp"
#include "platform/text.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace wrenfold::net::detail {
namespace {

// Past this much unread body a streamed transfer is paused.
constexpr std::size_t kHighWater = 1 << 20;
// libcurl's receive buffer: large bodies arrive in pieces of up to this size,
// so each piece is one call of the write callback (and one hand-over of a
// streamed piece) instead of sixteen.
constexpr long kReceiveBuffer = 256 * 1024;
// Room for what a streamed body gathers before it pauses.
constexpr std::size_t kGatherRoom = kHighWater + kReceiveBuffer;

// A body at least this large asks for huge pages: its fresh pages then fault
// in once per 2 MiB instead of once per 4 KiB as the bytes arrive.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

void advise_huge_pages(char* data, std::size_t size) {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + size) & ~(kHugePage - 1);
    // Advice only: where it is not taken, the pages are the usual ones.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Completes an awaiting coroutine once, from any thread, by posting to the
// coroutine's executor.
template <class T>
using Completion = std::function<void(std::exception_ptr, T)>;

using Clock = std::chrono::steady_clock;

// How often the send of a request's body is looked at while it goes: each
// look that finds more of it taken by the server starts the head limit again.
constexpr auto kUploadLook = std::chrono::milliseconds(200);

// A limit too long to ever pass is no limit.
std::optional<std::chrono::nanoseconds> real_limit(std::optional<std::chrono::nanoseconds> limit) {
    if (limit && *limit < std::chrono::hours(24 * 365)) return limit;
    return std::nullopt;
}

std::exception_ptr aborted() {
    return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

// A connection that was made and closed before any head: it broke off.
Error no_response(int rc) {
    return Error(Error::Phase::Send, "the server sent no response", rc, 0, {ErrorKind::Broken, 0});
}

std::atomic<std::uint64_t> g_dropped{0};

// What a completion may destroy only while its io_context exists (the
// awaiting coroutine's frame and its executor); after its runtime has gone
// it is kept here instead, for good.
void keep_forever(std::shared_ptr<void> held) {
    static auto* mutex = new std::mutex;
    static auto* kept = new std::vector<std::shared_ptr<void>>;
    std::lock_guard g(*mutex);
    kept->push_back(std::move(held));
}

// The awaiting side of a completion: posts the result to the coroutine's
// executor once. The runtime may be stopped, and its io_context destroyed,
// while the transfer thread still holds this: with the runtime gone the
// result is dropped and nothing of the coroutine is touched. The token is
// held while posting, so the io_context cannot go meanwhile.
template <class T, class Handler, class Work>
class Resumer {
  public:
    Resumer(Handler handler, Work work, std::weak_ptr<void> runtime)
        : handler_(std::make_shared<Handler>(std::move(handler))),
          work_(std::make_shared<Work>(std::move(work))),
          runtime_bound_(!runtime.expired()),
          runtime_(std::move(runtime)) {}
    Resumer(const Resumer&) = delete;
    Resumer& operator=(const Resumer&) = delete;

    ~Resumer() {
        if (!handler_ && !work_) return;
        const auto alive = runtime_.lock();
        if (runtime_bound_ && !alive) {
            keep_forever(std::move(handler_));
            keep_forever(std::move(work_));
            return;
        }
        handler_.reset();
        work_.reset();
    }

    void operator()(std::exception_ptr e, T value) {
        const auto alive = runtime_.lock();
        if (runtime_bound_ && !alive) {
            g_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        asio::post(*work_, [shared = std::move(handler_), e, value = std::move(value)]() mutable {
            asio::get_associated_cancellation_slot(*shared).clear();
            (*shared)(e, std::move(value));
        });
        work_.reset();
    }

  private:
    std::shared_ptr<Handler> handler_;
    std::shared_ptr<Work> work_;
    const bool runtime_bound_;
    const std::weak_ptr<void> runtime_;
};

template <class T, class Init>
awaitable<T> async_op(Init init) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
        [init = std::move(init)](auto handler) mutable {
            using Handler = decltype(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            const auto executor = asio::get_associated_executor(handler);
            // Keeps the coroutine's io_context running while the transfer thread works.
            auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
            auto resumer = std::make_shared<Resumer<T, Handler, decltype(work)>>(
                std::move(handler), std::move(work), runtime::detail::runtime_token_of(executor));
            Completion<T> done = [resumer](std::exception_ptr e, T value) { (*resumer)(e, std::move(value)); };
            init(std::move(done), slot);
        },
        asio::use_awaitable);
}

template <class T>
void fire(Completion<T>& slot, std::exception_ptr e, T value) {
    if (!slot) return;
    auto f = std::move(slot);
    slot = nullptr;
    f(e, std::move(value));
}

}  // namespace

struct DownloadBatch;

class Transfer : public std::enable_shared_from_this<Transfer> {
  public:
    // Sink: a download whose head and body go to its job's DownloadSink on
    // the transfer thread; it never touches the shared part below.
    enum class Mode { Whole, Stream, Sink };

    Transfer(Mode m, std::uint64_t limit, std::optional<LowSpeed> floor) : mode(m), body_limit(limit), low_speed(floor) {
        // libcurl judges whole seconds, at least one.
        if (low_speed) low_speed->window = std::max(low_speed->window, std::chrono::seconds(1));
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() { release(); }

    void release() {
        if (easy) curl_easy_cleanup(easy);
        if (mime) curl_mime_free(mime);
        if (header_list) curl_slist_free_all(header_list);
        easy = nullptr;
        mime = nullptr;
        header_list = nullptr;
    }

    const Mode mode;
    // Whole mode: the most body bytes taken.
    const std::uint64_t body_limit;
    std::optional<LowSpeed> low_speed;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_mime* mime = nullptr;
    std::string upload;
    std::string url;
    char errbuf[CURL_ERROR_SIZE] = {};

    // Transfer thread only.
    bool in_multi = false;
    bool head_seen = false;
    bool no_body = false;  // HEAD
    std::uint16_t block_status = 0;
    std::optional<std::uint64_t> block_length;  // Content-Length of the current block
    Headers block_headers;
    // What the sink threw (Sink mode).
    std::exception_ptr sink_error;
    // Whole mode: the body passed body_limit and the transfer was stopped.
    bool too_large = false;
    // The host of the proxy this transfer goes through (never its sign-in),
    // and whether that proxy answered 407.
    std::string proxy_host;
    bool proxy_refused = false;
    // The name this transfer has looked up: its proxy's host, else the
    // server's; empty for an address, which needs no lookup.
    std::string lookup_host;
    // The socket call's error number as the transfer failed.
    int os_errno = 0;
    // A request with a body: the sockets opened for it, and how much of the
    // body was still unsent or not yet taken by the server at the last look.
    // The head limit counts from the last look that found that shrinking, so
    // the time a slow link takes to carry the body is not counted, only its
    // silences.
    bool uploads = false;
    std::vector<int> sockets;
    std::int64_t unsent = -1;
    // The head limit of the request, made a deadline when the transfer
    // thread starts this hop (start_head_clock).
    std::optional<std::chrono::nanoseconds> head_limit;
    std::optional<Clock::time_point> head_deadline;
    // A body's silence limit and the moment its last piece came.
    std::optional<std::chrono::nanoseconds> quiet_limit;
    Clock::time_point last_piece;

    // Sink mode, transfer thread only: the batch and job this attempt serves,
    // the request of this hop and how many redirects led to it, and the
    // next hop when this one's head was a redirect.
    std::shared_ptr<DownloadBatch> batch;
    std::size_t job = 0;
    std::shared_ptr<DownloadJob> made;
    int hops = 0;
    Request hop_request;
    std::optional<Request> next_hop;
    // The head went to the sink (or was a redirect): the body is the sink's.
    bool sink_head_done = false;

    // Shared with the awaiting side.
    std::mutex m;
    bool head_done = false;
    std::uint16_t status = 0;
    std::string buffer;
    bool ended = false;
    bool paused = false;
    bool abandoned = false;
    std::exception_ptr failure;
    Completion<Response> on_whole;
    Completion<StreamedResponse> on_head;
    Completion<std::string> on_read;

    void head_complete();
    // Transfer thread, as the hop is handed to libcurl: its head deadline
    // and silence count from now, never from when the request was made.
    void start_clocks() {
        const auto now = Clock::now();
        if (head_limit) head_deadline = now + *head_limit;
        last_piece = now;
    }
    // A streamed body whose reader has not taken what came (paused, or
    // bytes waiting while nobody reads): the reader, not the server, is slow.
    bool reader_holds_up() {
        std::lock_guard g(m);
        return paused || (!buffer.empty() && !on_read);
    }
    // Transfer thread, Sink mode: the final head to the sink, or the next
    // hop noted for a redirect. False ends the transfer.
    bool sink_head();
    void deliver_read(std::unique_lock<std::mutex>& lock);
    void finish(CURLcode rc);
    // The failure of a transfer that ended with `rc` in `phase`.
    Error failed(CURLcode rc, Error::Phase phase, std::uint16_t with_status) const;
    void fail_pending(std::exception_ptr e);
};

// The jobs of one download_all call. The transfer threads that share them
// take the next as a slot of theirs frees, so that none idles while another
// still has a queue; a job, once taken, is made by its taker and its alone.
struct DownloadDeal {
    DownloadList list;
    std::atomic<std::size_t> next{0};  // the first job not taken yet
    // The first make() that threw, for a list that takes no such report.
    std::mutex mutex;
    std::exception_ptr unmade;
};

// One transfer thread's part of a download_all call, kept by that thread.
struct DownloadBatch {
    std::shared_ptr<const ClientConfig> config;
    std::shared_ptr<DownloadDeal> deal;
    std::size_t parallel = 1;
    std::size_t running = 0;  // jobs started and not ended
    bool dealt = false;       // no job left to take
    std::size_t engine = 0;   // the transfer thread that runs them
    bool filling = false;
    bool over = false;
    Completion<bool> on_done;
};

namespace {

std::shared_ptr<Transfer> prepare(const ClientConfig& config, const Request& request, Transfer::Mode mode);

// The bytes of a socket's send queue not yet acknowledged by its peer; 0 for
// a socket that is not the transfer's connection (its ports differ).
std::int64_t queued_on(int fd, long local_port, long peer_port) {
    sockaddr_storage local{}, peer{};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
        return 0;
    const auto port_of = [](const sockaddr_storage& a) -> long {
        if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
        if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
        return -1;
    };
    if (port_of(local) != local_port || port_of(peer) != peer_port) return 0;
    int n = 0;
    if (::ioctl(fd, SIOCOUTQ, &n) != 0) return 0;
    return n;
}

// Transfer thread: whether more of the request's body has gone (to libcurl's
// socket and from its send queue to the server) since the last look. A
// connection reused from an earlier transfer has no socket of this one's:
// there only what libcurl has written is seen.
bool body_moved(Transfer& t) {
    curl_off_t sent = 0, total = -1;
    curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &total);
    std::int64_t left = total > sent ? total - sent : 0;
    long local_port = 0, peer_port = 0;
    curl_easy_getinfo(t.easy, CURLINFO_LOCAL_PORT, &local_port);
    curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_PORT, &peer_port);
    if (local_port > 0)
        for (const int fd : t.sockets) left += queued_on(fd, local_port, peer_port);
    const bool moved = t.unsent >= 0 && left < t.unsent;
    t.unsent = left;
    return moved;
}

// Transfer thread: whether the transfer is still waiting for its name to be
// looked up (no lookup ended, no connection made).
bool still_looking_up(Transfer& t) {
    if (t.lookup_host.empty()) return false;
    curl_off_t lookup = 0, connect = 0;
    curl_easy_getinfo(t.easy, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
    curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connect);
    return lookup == 0 && connect == 0;
}

// Names whose lookup ran out of time lately: for a while a transfer to one
// of them fails at once, as its lookup would after the same wait (the
// resolver has not been answered, and its thread may still be waiting), so
// that the requests of one operation one after another do not each wait
// their whole limit. Any thread.
class LateLookups {
  public:
    static constexpr auto kRemembered = std::chrono::seconds(15);

    static void note(const std::string& host) {
        if (host.empty()) return;
        std::lock_guard g(mutex());
        auto& late = hosts();
        const auto now = Clock::now();
        std::erase_if(late, [&](const auto& entry) { return now - entry.second >= kRemembered; });
        // Bounded: a flood of names never holds more than this.
        if (late.size() >= 256) late.clear();
        late[host] = now;
    }
    static bool recent(const std::string& host) {
        if (host.empty()) return false;
        std::lock_guard g(mutex());
        const auto it = hosts().find(host);
        return it != hosts().end() && Clock::now() - it->second < kRemembered;
    }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::unordered_map<std::string, Clock::time_point>& hosts() {
        static std::unordered_map<std::string, Clock::time_point> h;
        return h;
    }
};

class Engine {
  public:
    static Engine& get() {
        static Engine& first = nth(0);
        return first;
    }

    // How many transfer threads a long list of downloads is shared out over
    // (threads.hpp).
    static constexpr std::size_t kMost = kMostTransferThreads;
    static std::size_t count() { return transfer_threads(); }

    // The transfer thread `i` (below count()), started at first use; each
    // has its own connections, so over HTTP/2 each multiplexes its own.
    static Engine& nth(std::size_t i) {
        // Never destroyed: a transfer thread runs until the process ends.
        static std::mutex* mutex = new std::mutex;
        static Engine* engines[kMost] = {};
        std::lock_guard g(*mutex);
        if (!engines[i]) engines[i] = new Engine();
        return *engines[i];
    }

    // Wakes the transfer threads started so far.
    static void wake_all() {
        for (std::size_t i = 0; i < count(); ++i) nth(i).wake();
    }

    void add(std::shared_ptr<Transfer> t) { push({Command::Add, std::move(t)}); }
    void cancel(std::shared_ptr<Transfer> t) { push({Command::Cancel, std::move(t)}); }
    void resume(std::shared_ptr<Transfer> t) { push({Command::Resume, std::move(t)}); }
    void start_batch(std::shared_ptr<DownloadBatch> b) { push({Command::Batch, nullptr, std::move(b)}); }
    void cancel_batch(std::shared_ptr<DownloadBatch> b) { push({Command::CancelBatch, nullptr, std::move(b)}); }
    void wake() { curl_multi_wakeup(multi_); }

  private:
    struct Command {
        enum Kind { Add, Cancel, Resume, Batch, CancelBatch } kind;
        std::shared_ptr<Transfer> transfer;
        std::shared_ptr<DownloadBatch> batch = nullptr;
    };

    Engine() {
        static std::once_flag global;
        std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi_ = curl_multi_init();
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        thread_ = std::thread([this] { run(); });
        thread_.detach();
    }

    void push(Command c) {
        {
            std::lock_guard g(mutex_);
            queue_.push_back(std::move(c));
        }
        curl_multi_wakeup(multi_);
    }

    void run() {
        std::vector<Command> batch;
        for (;;) {
            {
                std::lock_guard g(mutex_);
                batch.swap(queue_);
            }
            for (auto& c : batch) apply(c);
            batch.clear();
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* easy = msg->easy_handle;
                const CURLcode rc = msg->data.result;
                done(easy, rc);
            }
            curl_multi_poll(multi_, nullptr, 0, expire(), nullptr);
        }
    }

    // Ends the transfers whose head is past its deadline or whose body has
    // been silent past its limit; the milliseconds until the next
    // such moment, at most a second.
    int expire() {
        const auto now = Clock::now();
        auto next = now + std::chrono::seconds(1);
        std::vector<std::shared_ptr<Transfer>> late_heads, silent, stopped;
        std::vector<bool> late_in_lookup;
        for (const auto& [easy, t] : active_) {
            if (t->mode == Transfer::Mode::Sink) {
                DownloadSink& sink = *t->made->sink;
                if (sink.cancelled()) {
                    stopped.push_back(t);
                    continue;
                }
                if (const auto due = sink.due()) {
                    if (now >= *due) sink.tick(now);
                    if (const auto again = sink.due()) next = std::min(next, std::max(*again, now));
                }
            }
            if (t->head_deadline && !t->head_seen) {
                if (t->uploads && body_moved(*t)) t->head_deadline = now + *t->head_limit;
                if (t->uploads && t->unsent != 0) next = std::min(next, now + kUploadLook);
                if (now >= *t->head_deadline) {
                    late_heads.push_back(t);
                    late_in_lookup.push_back(still_looking_up(*t));
                } else {
                    next = std::min(next, *t->head_deadline);
                }
            } else if (t->quiet_limit && (t->mode == Transfer::Mode::Sink || t->head_seen)) {
                // A streamed body nobody reads is paused, not silent.
                if (t->mode == Transfer::Mode::Stream && t->reader_holds_up()) {
                    t->last_piece = now;
                    continue;
                }
                const auto quiet = now - t->last_piece;
                if (quiet >= *t->quiet_limit)
                    silent.push_back(t);
                else
                    next = std::min(next, now + (*t->quiet_limit - quiet));
            }
        }
        for (const auto& t : stopped) {
            remove(*t);
            job_ended(t->batch, t->job, std::move(t->made), aborted());
        }
        next = std::min(next, resume_paused(now));
        for (std::size_t k = 0; k < late_heads.size(); ++k) {
            const auto& t = late_heads[k];
            remove(*t);
            if (late_in_lookup[k]) LateLookups::note(t->lookup_host);
            auto e = std::make_exception_ptr(late_in_lookup[k] ? Error::lookup_out_of_time(t->lookup_host)
                                                               : Error::out_of_time(Error::Phase::Send,
                                                                                    "the server did not answer in time"));
            if (t->mode == Transfer::Mode::Sink)
                job_ended(t->batch, t->job, std::move(t->made), e);
            else
                t->fail_pending(e);
        }
        for (const auto& t : silent) {
            remove(*t);
            const auto quiet = text::duration_text(*t->quiet_limit);
            // A download's silence may come before its head.
            const bool sink = t->mode == Transfer::Mode::Sink;
            const auto phase = !sink || t->sink_head_done ? Error::Phase::Read : Error::Phase::Send;
            auto e = std::make_exception_ptr(Error::out_of_time(
                phase, fmt::format("the server sent nothing for {}", quiet), sink ? t->block_status : t->status));
            if (t->mode == Transfer::Mode::Sink)
                job_ended(t->batch, t->job, std::move(t->made), e);
            else
                t->fail_pending(e);
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        return static_cast<int>(std::clamp<std::int64_t>(wait, 0, 1000));
    }

    void apply(Command& c) {
        if (c.kind == Command::Batch) {
            fill(c.batch);
            return;
        }
        if (c.kind == Command::CancelBatch) {
            DownloadBatch& b = *c.batch;
            if (b.over) return;
            std::vector<std::shared_ptr<Transfer>> ending;
            for (const auto& [easy, t] : active_)
                if (t->batch == c.batch) ending.push_back(t);
            for (const auto& t : ending) remove(*t);
            // Its jobs go first: once told, the caller may take away what they hold.
            ending.clear();
            std::erase_if(paused_, [&](const Paused& p) { return p.batch == c.batch; });
            b.over = true;
            b.dealt = true;
            b.running = 0;
            fire(b.on_done, aborted(), false);
            return;
        }
        Transfer& t = *c.transfer;
        switch (c.kind) {
            case Command::Batch:
            case Command::CancelBatch:
                return;
            case Command::Add:
                if (!t.easy) return;
                curl_easy_setopt(t.easy, CURLOPT_SHARE, share_);
                if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
                    t.release();
                    t.fail_pending(
                        std::make_exception_ptr(Error(Error::Phase::Send, "could not start the transfer")));
                    return;
                }
                t.in_multi = true;
                t.start_clocks();
                active_[t.easy] = c.transfer;
                return;
            case Command::Cancel:
                if (!t.in_multi) return;
                remove(t);
                t.fail_pending(aborted());
                return;
            case Command::Resume:
                if (t.in_multi) curl_easy_pause(t.easy, CURLPAUSE_CONT);
                return;
        }
    }

    void remove(Transfer& t) {
        curl_multi_remove_handle(multi_, t.easy);
        t.in_multi = false;
        auto keep = std::move(active_[t.easy]);
        active_.erase(t.easy);
        t.release();
    }

    void done(CURL* easy, CURLcode rc) {
        const auto it = active_.find(easy);
        if (it == active_.end()) return;
        std::shared_ptr<Transfer> t = it->second;
        if (rc != CURLE_OK && !t->errbuf[0])
            std::snprintf(t->errbuf, sizeof t->errbuf, "%s", curl_easy_strerror(rc));
        if (rc != CURLE_OK) {
            long os_errno = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
            t->os_errno = static_cast<int>(os_errno);
        }
        // A tunnel the proxy refused shows only in the CONNECT's own status.
        if (rc != CURLE_OK && !t->proxy_host.empty()) {
            long connect_code = 0;
            curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
            if (connect_code == 407) t->proxy_refused = true;
        }
        remove(*t);
        if (t->mode == Transfer::Mode::Sink) return sink_done(*t, rc);
        t->finish(rc);
    }

    // Makes and starts jobs of `b` while it has room; a job that cannot be
    // made or started ends at once.
    void fill(const std::shared_ptr<DownloadBatch>& b) {
        if (b->over || b->filling) return;
        b->filling = true;
        DownloadDeal& deal = *b->deal;
        while (!b->over && !b->dealt && b->running < b->parallel) {
            const std::size_t i = deal.next.fetch_add(1, std::memory_order_relaxed);
            if (i >= deal.list.size) {
                b->dealt = true;
                break;
            }
            std::shared_ptr<DownloadJob> job;
            try {
                job = std::make_shared<DownloadJob>(deal.list.make(i));
            } catch (...) {
                unmade(deal, i, std::current_exception());
                continue;
            }
            ++b->running;
            Request first = job->request;
            start_job(b, i, std::move(job), std::move(first), 0);
        }
        b->filling = false;
        if (!b->over && b->running == 0 && b->dealt) {
            b->over = true;
            fire(b->on_done, nullptr, true);
        }
    }

    // A job whose make() threw: the list hears of it, else download_all
    // throws it once every job has ended.
    static void unmade(DownloadDeal& deal, std::size_t i, std::exception_ptr e) {
        if (deal.list.failed_to_make) {
            try {
                deal.list.failed_to_make(i, std::move(e));
            } catch (...) {
            }
            return;
        }
        std::lock_guard g(deal.mutex);
        if (!deal.unmade) deal.unmade = std::move(e);
    }

    // One hop of an attempt of job `i`; the first hop starts the sink.
    void start_job(const std::shared_ptr<DownloadBatch>& b, std::size_t i, std::shared_ptr<DownloadJob> job,
                   Request request, int hops) {
        std::shared_ptr<Transfer> t;
        try {
            if (hops == 0) {
                job->sink->start();
                for (Header& h : job->sink->attempt_headers()) request.headers.push_back(std::move(h));
            }
            t = prepare(*b->config, request, Transfer::Mode::Sink);
        } catch (...) {
            job_ended(b, i, std::move(job), std::current_exception());
            return;
        }
        t->batch = b;
        t->job = i;
        t->hops = hops;
        t->hop_request = std::move(request);
        if (const auto silence = real_limit(job->silence)) t->quiet_limit = silence;
        t->made = std::move(job);
        curl_easy_setopt(t->easy, CURLOPT_SHARE, share_);
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
            t->release();
            job_ended(b, i, std::move(t->made),
                      std::make_exception_ptr(Error(Error::Phase::Send, "could not start the transfer")));
            return;
        }
        t->in_multi = true;
        t->start_clocks();
        active_[t->easy] = std::move(t);
    }

    // An attempt of job `i` ended with `e` (none: the sink took it whole).
    // A job not tried again is let go before the next is made.
    void job_ended(const std::shared_ptr<DownloadBatch>& b, std::size_t i, std::shared_ptr<DownloadJob> job,
                   std::exception_ptr e) {
        if (b->over) return;
        bool again = false;
        if (job->done) {
            try {
                again = job->done(e);
            } catch (...) {
                again = false;
            }
        }
        if (again) {
            const auto pause = job->sink->pause_before_retry();
            if (pause > std::chrono::nanoseconds{0}) {
                paused_.push_back({b, i, std::move(job), Clock::now() + pause});
                return;
            }
            Request first = job->request;
            start_job(b, i, std::move(job), std::move(first), 0);
            return;
        }
        job.reset();
        --b->running;
        fill(b);
    }

    // Starts the paused jobs whose pause is over; a cancelled one ends at
    // once, one of a batch that is over is let go. The next such moment.
    Clock::time_point resume_paused(Clock::time_point now) {
        auto next = Clock::time_point::max();
        std::vector<Paused> due;
        for (auto it = paused_.begin(); it != paused_.end();) {
            if (it->batch->over) {
                it = paused_.erase(it);
            } else if (now >= it->at || it->job->sink->cancelled()) {
                due.push_back(std::move(*it));
                it = paused_.erase(it);
            } else {
                next = std::min(next, it->at);
                ++it;
            }
        }
        for (auto& p : due) {
            if (p.job->sink->cancelled()) {
                job_ended(p.batch, p.index, std::move(p.job), aborted());
                continue;
            }
            Request first = p.job->request;
            start_job(p.batch, p.index, std::move(p.job), std::move(first), 0);
        }
        return next;
    }

    void sink_done(Transfer& t, CURLcode rc) {
        const std::shared_ptr<DownloadBatch> b = t.batch;
        if (t.next_hop) {
            Request next = std::move(*t.next_hop);
            t.next_hop.reset();
            return start_job(b, t.job, std::move(t.made), std::move(next), t.hops + 1);
        }
        std::exception_ptr e;
        if (t.sink_error)
            e = t.sink_error;
        else if (rc != CURLE_OK)
            e = std::make_exception_ptr(t.sink_head_done ? t.failed(rc, Error::Phase::Read, t.block_status)
                                                         : t.failed(rc, Error::Phase::Send, 0));
        else if (!t.sink_head_done)
            e = std::make_exception_ptr(no_response(rc));
        else {
            try {
                t.made->sink->end();
            } catch (...) {
                e = std::current_exception();
            }
        }
        job_ended(b, t.job, std::move(t.made), e);
    }

    CURLM* multi_ = nullptr;
    CURLSH* share_ = nullptr;
    std::mutex mutex_;
    std::vector<Command> queue_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
    // Jobs waiting out the pause before their next attempt.
    struct Paused {
        std::shared_ptr<DownloadBatch> batch;
        std::size_t index;
        std::shared_ptr<DownloadJob> job;
        Clock::time_point at;
    };
    std::vector<Paused> paused_;
    std::thread thread_;
};

using wrenfold::text::iequals;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (t.head_seen) return length;  // trailers
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        const auto space = line.find(' ');
        t.block_status = 0;
        if (space != std::string_view::npos && line.size() >= space + 4)
            for (char c : line.substr(space + 1, 3))
                t.block_status = static_cast<std::uint16_t>(t.block_status * 10 + (c - '0'));
        t.block_headers = Headers();
        t.block_length.reset();
    } else if (line.empty()) {
        // A proxy that will not take its sign-in ends the transfer: its answer
        // is the proxy's, not the server's.
        if (t.block_status == 407 && !t.proxy_host.empty()) {
            t.proxy_refused = true;
            return 0;
        }
        // An announcement past the limit is refused before any of the body arrives.
        if (t.mode == Transfer::Mode::Whole && t.block_status >= 200 && !t.no_body && t.block_length &&
            *t.block_length > t.body_limit) {
            t.too_large = true;
            return 0;
        }
        if (t.mode == Transfer::Mode::Sink && t.block_status >= 200) return t.sink_head() ? length : 0;
        if (t.block_status >= 200) t.head_complete();
    } else if (line.front() == ' ' || line.front() == '\t') {
        if (!t.block_headers.entries().empty()) {
            auto& last = const_cast<std::string&>(t.block_headers.entries().back().second);
            last += ' ';
            last += trim(line);
        }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "content-length")) {
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec == std::errc() && end == value.data() + value.size()) t.block_length = n;
        }
        t.block_headers.add(std::string(name), std::string(value));
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (t.mode == Transfer::Mode::Sink) {
        if (!t.head_seen && !t.sink_head()) return 0;
        if (t.next_hop) return 0;
        if (t.quiet_limit) t.last_piece = Clock::now();
        try {
            t.made->sink->body(std::string_view(data, length));
        } catch (...) {
            t.sink_error = std::current_exception();
            return 0;
        }
        return length;
    }
    if (!t.head_seen) t.head_complete();
    if (t.quiet_limit) t.last_piece = Clock::now();
    if (t.mode == Transfer::Mode::Whole) {
        if (length > t.body_limit - t.buffer.size()) {
            // Anything but `length` makes libcurl end the transfer at once.
            t.too_large = true;
            return 0;
        }
        t.buffer.append(data, length);
        return length;
    }
    std::unique_lock lock(t.m);
    if (t.abandoned) return length;
    if (t.buffer.size() >= kHighWater) {
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // Bytes gather here until the reader asks: room for
    // all of them at once instead of a series of growing copies.
    if (t.buffer.empty() && !t.on_read && t.block_length && *t.block_length > length)
        t.buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*t.block_length, kGatherRoom)));
    t.buffer.append(data, length);
    if (t.on_read) t.deliver_read(lock);
    return length;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// The host as looked up: empty for an address.
std::string looked_up_name(const std::string& host) {
    if (host.starts_with('[')) return {};
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return {};
    return host;
}

// Opens a connection's socket as libcurl would, and notes it for the look at
// its send queue (body_moved).
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(user)->sockets.push_back(fd);
    return fd;
}

[[noreturn]] void refuse(std::string message) {
    throw Error(Error::Phase::Send, std::move(message));
}

std::shared_ptr<Transfer> prepare(const ClientConfig& config, const Request& request, Transfer::Mode mode) {
    const Url url = Url::parse(request.url);
    if (!is_token(request.method)) refuse(fmt::format("invalid HTTP method \"{}\"", request.method));
    for (const auto& h : request.headers) {
        if (!is_token(h.name)) refuse(fmt::format("invalid header name \"{}\"", h.name));
        if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            refuse(fmt::format("invalid value for header \"{}\"", h.name));
    }

    auto t = std::make_shared<Transfer>(mode, request.body_limit, config.low_speed);
    t->url = url.text();
    t->head_limit = real_limit(request.head_within);
    t->quiet_limit = real_limit(request.silence);
    CURL* e = t->easy = curl_easy_init();
    if (!e) refuse("could not create a transfer");
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // A transfer ended while its name is still being looked up (a DNS server
    // that never answers) leaves the lookup's thread to end by itself:
    // without this, taking the transfer out would wait for that thread, and
    // every transfer of this thread with it, until the system's resolver gave up.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Waiting for a connection still being set up pays only where it may
    // carry this transfer as one more stream: HTTP/2, which is only offered
    // over TLS. In plain HTTP every transfer to a host would wait for the
    // first answer's head instead of opening its own connection, and with a
    // server that closes each connection (HTTP/1.0) they would run one at a time.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, url.scheme() == "https" ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    if (config.connect_timeout)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout->count()));
    if (t->low_speed) {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(t->low_speed->bytes_per_second));
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(t->low_speed->window.count()));
    }
    if (config.ca_file) {
        curl_easy_setopt(e, CURLOPT_CAINFO, config.ca_file->c_str());
        curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, config.ca_file->c_str());
    }

    // The proxy is always chosen here, so libcurl never reads the environment itself.
    const Proxy* proxy = choose_proxy(config, url);
    t->proxy_host = proxy ? proxy->host() : std::string();
    t->lookup_host = looked_up_name(proxy ? proxy->host() : url.host());
    if (LateLookups::recent(t->lookup_host)) throw Error::lookup_out_of_time(t->lookup_host);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->url().c_str() : "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    if (proxy && proxy->has_credentials()) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy->login().c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy->password().c_str());
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }

    bool has_content_type = false;
    const auto append = [&](const std::string& line) {
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    };
    for (const auto& h : request.headers) {
        has_content_type = has_content_type || iequals(h.name, "content-type");
        // "Name:" alone would tell libcurl to remove the header; "Name;" sends it empty.
        append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    append("Expect:");

    const std::string& method = request.method;
    if (!std::holds_alternative<std::monostate>(request.body)) {
        t->uploads = true;
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    }
    if (const auto* bytes = std::get_if<std::string>(&request.body)) {
        t->upload = *bytes;
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->upload.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->upload.data());
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (!has_content_type) append("Content-Type:");
    } else if (const auto* form = std::get_if<MultipartForm>(&request.body)) {
        t->mime = curl_mime_init(e);
        for (const auto& part : form->parts) {
            curl_mimepart* p = curl_mime_addpart(t->mime);
            curl_mime_name(p, part.name.c_str());
            curl_mime_data(p, part.data.data(), part.data.size());
            if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
            if (part.content_type) curl_mime_type(p, part.content_type->c_str());
        }
        curl_easy_setopt(e, CURLOPT_MIMEPOST, t->mime);
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        t->no_body = true;
    } else if (method == "POST") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
        if (!has_content_type) append("Content-Type:");
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    return t;
}

void cancel_through(asio::cancellation_slot& slot, const std::shared_ptr<Transfer>& t) {
    if (!slot.is_connected()) return;
    slot.assign([weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto s = weak.lock()) {
            {
                std::lock_guard g(s->m);
                s->abandoned = true;
            }
            Engine::get().cancel(std::move(s));
        }
    });
}

}  // namespace

bool Transfer::sink_head() {
    head_seen = true;
    sink_head_done = true;
    if (quiet_limit) last_piece = Clock::now();
    try {
        next_hop = follow_redirect(*batch->config, hop_request, block_status, block_headers, hops);
        if (next_hop) return false;
        made->sink->head(block_status, block_headers);
        return true;
    } catch (...) {
        sink_error = std::current_exception();
        return false;
    }
}

void Transfer::head_complete() {
    head_seen = true;
    if (quiet_limit) last_piece = Clock::now();
    std::unique_lock lock(m);
    head_done = true;
    status = block_status;
    if (mode == Mode::Whole) {
        // One allocation for the announced body instead of a doubling series,
        // each step copying what came before.
        if (block_length && !no_body) {
            buffer.reserve(static_cast<std::size_t>(std::min(*block_length, body_limit)));
            if (buffer.capacity() >= 2 * kHugePage) advise_huge_pages(buffer.data(), buffer.capacity());
        }
        return;
    }
    StreamedResponse r;
    r.status = status;
    r.headers = std::move(block_headers);
    r.url = url;
    r.body = BodyStream(shared_from_this());
    auto done = std::move(on_head);
    on_head = nullptr;
    lock.unlock();
    if (done) done(nullptr, std::move(r));
}

void Transfer::deliver_read(std::unique_lock<std::mutex>& lock) {
    auto done = std::move(on_read);
    on_read = nullptr;
    std::string data = std::move(buffer);
    buffer.clear();
    lock.unlock();
    done(nullptr, std::move(data));
}

void Transfer::finish(CURLcode rc) {
    if (mode == Mode::Whole) {
        std::unique_lock lock(m);
        auto done = std::move(on_whole);
        on_whole = nullptr;
        const bool head = head_done;
        lock.unlock();
        if (!done) return;
        if (too_large) {
            buffer = std::string();
            done(std::make_exception_ptr(net::detail::too_large(url, head ? status : block_status, body_limit)),
                 Response{});
        } else if (rc == CURLE_OK && head) {
            Response r;
            r.status = status;
            r.headers = std::move(block_headers);
            r.body = std::move(buffer);
            r.url = url;
            done(nullptr, std::move(r));
        } else if (rc == CURLE_OK) {
            done(std::make_exception_ptr(no_response(rc)), Response{});
        } else {
            done(std::make_exception_ptr(head ? failed(rc, Error::Phase::Read, status)
                                              : failed(rc, Error::Phase::Send, 0)),
                 Response{});
        }
        return;
    }
    std::unique_lock lock(m);
    if (!head_done) {
        auto done = std::move(on_head);
        on_head = nullptr;
        lock.unlock();
        const auto error = rc == CURLE_OK ? no_response(rc) : failed(rc, Error::Phase::Send, 0);
        if (done) done(std::make_exception_ptr(error), StreamedResponse{});
        return;
    }
    if (rc == CURLE_OK)
        ended = true;
    else
        failure = std::make_exception_ptr(failed(rc, Error::Phase::Read, status));
    if (!on_read) return;
    if (!buffer.empty()) return deliver_read(lock);
    auto done = std::move(on_read);
    on_read = nullptr;
    auto e = failure;
    lock.unlock();
    done(e, std::string());
}

Error Transfer::failed(CURLcode rc, Error::Phase phase, std::uint16_t with_status) const {
    if (proxy_refused) return Error::proxy_refused(phase, proxy_host, rc);
    // No total time-out is set, so a timed-out transfer whose text is the
    // low-speed check's own was ended by the floor, not by the connect time-out.
    if (rc == CURLE_OPERATION_TIMEDOUT && low_speed && std::string_view(errbuf).starts_with("Operation too slow"))
        return Error::slower_than(phase, low_speed->bytes_per_second, low_speed->window, rc, with_status);
    const FailureContext context{os_errno, errbuf, lookup_host};
    ErrorClass c = class_of_failure(rc, context);
    if (c.kind == ErrorKind::LookupTimeout) LateLookups::note(lookup_host);
    return Error(phase, errbuf, rc, with_status, std::move(c));
}

void Transfer::fail_pending(std::exception_ptr e) {
    std::unique_lock lock(m);
    if (!failure && !ended) failure = e;
    auto whole = std::move(on_whole);
    auto head = std::move(on_head);
    auto read = std::move(on_read);
    on_whole = nullptr;
    on_head = nullptr;
    on_read = nullptr;
    lock.unlock();
    fire(whole, e, Response{});
    fire(head, e, StreamedResponse{});
    fire(read, e, std::string());
}

}  // namespace wrenfold::net::detail

namespace wrenfold::net {

void wake_downloads() {
    detail::Engine::wake_all();
}

Error Error::out_of_time(Phase phase, std::string message, std::uint16_t status) {
    Error e(phase, std::move(message), 0, status);
    e.mark(false, true, {ErrorKind::Timeout, 0});
    return e;
}

Error Error::lookup_out_of_time(const std::string& host) {
    Error e(Phase::Send, fmt::format("the name {} was not looked up in time: no DNS server answered", host));
    e.mark(false, true, {ErrorKind::LookupTimeout, 0, host});
    return e;
}

Error Error::proxy_refused(Phase phase, const std::string& proxy_host, int library_code) {
    Error e(phase,
            fmt::format("the proxy {} refused the sign-in (407 Proxy Authentication Required): check the proxy's "
                        "user name and password in the network settings",
                        proxy_host),
            library_code);
    e.set_class({ErrorKind::ProxyRefused, 0, proxy_host});
    return e;
}

Error Error::slower_than(Phase phase, std::uint32_t bytes_per_second, std::chrono::seconds window, int library_code,
                         std::uint16_t status) {
    Error e(phase,
            fmt::format("the server is too slow: less than {} bytes a second for {} s", bytes_per_second,
                        window.count()),
            library_code, status);
    e.mark(true, false, {ErrorKind::Slow, 0});
    return e;
}

}  // namespace wrenfold::net

namespace wrenfold::net::detail {

Error too_large(std::string_view url, std::uint16_t status, std::uint64_t limit) {
    return Error(Error::Phase::Read,
                 fmt::format("the answer of {} is larger than {}", redact_url(url), paths::size_text(limit)), 0,
                 status);
}

std::string shown_url(const std::shared_ptr<Transfer>& transfer) {
    return redact_url(transfer->url);
}

std::uint16_t status_of(const std::shared_ptr<Transfer>& transfer) {
    std::lock_guard g(transfer->m);
    return transfer->status;
}

const Proxy* choose_proxy(const ClientConfig& config, const Url& url) {
    if (config.proxy) return config.proxy->bypassed().matches(url.host()) ? nullptr : &*config.proxy;
    return config.environment.for_url(url);
}

awaitable<Response> fetch(const ClientConfig& config, const Request& request) {
    auto t = prepare(config, request, Transfer::Mode::Whole);
    return async_op<Response>([t](Completion<Response> done, asio::cancellation_slot slot) {
        t->on_whole = std::move(done);
        cancel_through(slot, t);
        Engine::get().add(t);
    });
}

awaitable<StreamedResponse> open(const ClientConfig& config, const Request& request) {
    auto t = prepare(config, request, Transfer::Mode::Stream);
    return async_op<StreamedResponse>([t](Completion<StreamedResponse> done, asio::cancellation_slot slot) {
        t->on_head = std::move(done);
        cancel_through(slot, t);
        Engine::get().add(t);
    });
}

awaitable<std::string> next_piece(const std::shared_ptr<Transfer>& transfer) {
    return async_op<std::string>([t = transfer](Completion<std::string> done, asio::cancellation_slot slot) {
        cancel_through(slot, t);
        std::unique_lock lock(t->m);
        if (!t->buffer.empty()) {
            const bool resume = std::exchange(t->paused, false);
            std::string data = std::move(t->buffer);
            t->buffer.clear();
            lock.unlock();
            if (resume) Engine::get().resume(t);
            done(nullptr, std::move(data));
        } else if (t->failure) {
            auto e = t->failure;
            lock.unlock();
            done(e, std::string());
        } else if (t->ended) {
            lock.unlock();
            done(nullptr, std::string());
        } else if (t->abandoned) {
            lock.unlock();
            done(aborted(), std::string());
        } else {
            t->on_read = std::move(done);
        }
    });
}

namespace {
std::atomic<std::size_t> g_threads_asked{0};
}  // namespace

awaitable<void> download_all(std::shared_ptr<const ClientConfig> config, DownloadList jobs, std::size_t parallel) {
    if (jobs.size == 0) co_return;
    parallel = std::max<std::size_t>(parallel, 1);
    // A long list is shared by the transfer threads, each keeping its part
    // of the parallel transfers. A short one stays on one.
    const std::size_t shares = jobs.size >= 4 * parallel ? std::min(Engine::count(), parallel) : 1;
    auto deal = std::make_shared<DownloadDeal>();
    deal->list = std::move(jobs);
    std::vector<std::shared_ptr<DownloadBatch>> batches(shares);
    for (std::size_t k = 0; k < shares; ++k) {
        batches[k] = std::make_shared<DownloadBatch>();
        batches[k]->config = config;
        batches[k]->deal = deal;
        batches[k]->engine = k;
        batches[k]->parallel = parallel / shares + (k < parallel % shares ? 1 : 0);
    }

    // Completes once every share has ended, with the first failure (a cancel).
    struct Joint {
        std::mutex mutex;
        std::size_t left = 0;
        std::exception_ptr first;
        Completion<bool> done;
    };
    auto joint = std::make_shared<Joint>();
    joint->left = shares;
    // Built before the co_await: g++ 12 would destroy a capturing temporary there twice.
    auto start = [joint, batches](Completion<bool> done, asio::cancellation_slot slot) {
        joint->done = std::move(done);
        for (const auto& b : batches)
            b->on_done = [joint](std::exception_ptr e, bool) {
                std::unique_lock g(joint->mutex);
                if (e && !joint->first) joint->first = e;
                if (--joint->left != 0) return;
                auto first = joint->first;
                g.unlock();
                fire(joint->done, first, !first);
            };
        if (slot.is_connected()) {
            std::vector<std::weak_ptr<DownloadBatch>> weak(batches.begin(), batches.end());
            slot.assign([weak = std::move(weak)](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                for (const auto& w : weak)
                    if (auto s = w.lock()) Engine::nth(s->engine).cancel_batch(std::move(s));
            });
        }
        for (const auto& b : batches) Engine::nth(b->engine).start_batch(b);
    };
    auto waiting = async_op<bool>(std::move(start));
    (void)co_await std::move(waiting);
    std::exception_ptr unmade;
    {
        std::lock_guard g(deal->mutex);
        unmade = deal->unmade;
    }
    if (unmade) std::rethrow_exception(unmade);
}

std::uint64_t completions_dropped() {
    return g_dropped.load(std::memory_order_relaxed);
}

void abandon(const std::shared_ptr<Transfer>& transfer) {
    {
        std::lock_guard g(transfer->m);
        if (transfer->ended || transfer->failure) return;
        transfer->abandoned = true;
    }
    Engine::get().cancel(transfer);
}

}  // namespace wrenfold::net::detail

namespace wrenfold::net {

// A list of many small files keeps each thread busy in the kernel (a file's
// creation, its rename, the start of its writeback) and in hashing more than
// with the connections it drives, so a thread for each processor the process
// may use shortens it; threads past the processors only take turns on them
// (a vanilla install on 1, 2, 4 and 8 processors was fastest so:
// docs/benchmarks.md).
std::size_t transfer_threads_for(unsigned processors) {
    return std::clamp<std::size_t>(processors, 1, kMostTransferThreads);
}

std::size_t transfer_threads() {
    static const std::size_t n = [] {
        const auto asked = detail::g_threads_asked.load();
        return asked ? asked : transfer_threads_for(sysinfo::usable_processors());
    }();
    return n;
}

void set_transfer_threads(std::size_t count) {
    detail::g_threads_asked = std::clamp<std::size_t>(count, 1, kMostTransferThreads);
}

}  // namespace wrenfold::net
