#include "platform/download/batch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/log.hpp"
#include "platform/net/error.hpp"
#include "platform/net/url.hpp"

namespace wrenfold::download {

namespace {

using Clock = std::chrono::steady_clock;
using Link = BatchStatus::Link;

constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// How often a file waiting for a route tries again (a connect that fails at once, no packet sent).
constexpr auto kRouteLook = std::chrono::milliseconds(250);
// An attempt's length in the route wait where its request sets no limit.
constexpr auto kAttemptWithoutLimit = std::chrono::seconds(10);

auto logger() { return log::get("download::batch"); }

bool transient_status(std::uint16_t status) {
    return status == 429 || (status >= 500 && status <= 599);
}

bool aborted(const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
}

std::exception_ptr stopped() {
    return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
}

// The cause of a transfer's own failure, by its libcurl result.
Cause transfer_cause(const net::Error& e) {
    if (e.too_slow()) return Cause::TooSlow;
    if (e.error_kind() == ErrorKind::LookupTimeout) return Cause::Lookup;
    if (e.timed_out()) return Cause::Silent;
    if (e.phase() == net::Error::Phase::Read) return Cause::Broken;
    switch (e.library_code()) {
        // No head, yet the connection was made: "the server sent no response".
        case CURLE_OK:
            return e.error_kind() == ErrorKind::ProxyRefused ? Cause::Other : Cause::Broken;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Cause::Lookup;
        case CURLE_COULDNT_CONNECT:
            return Cause::Connect;
        // Only the connect time-out is set: the connection was not made in time.
        case CURLE_OPERATION_TIMEDOUT:
            return Cause::Connect;
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return Cause::Broken;
        default:
            return Cause::Other;
    }
}

Cause sink_cause(const DownloadError& e) {
    switch (e.kind()) {
        case DownloadError::Kind::Status:
            return Cause::Status;
        case DownloadError::Kind::Incomplete:
            return Cause::Short;
        case DownloadError::Kind::TooSlow:
            return Cause::TooSlow;
        case DownloadError::Kind::Invalid:
            return Cause::Damaged;
        case DownloadError::Kind::File:
            return Cause::File;
        case DownloadError::Kind::Request:
            break;
    }
    return Cause::Other;
}

// "67 s", "400 ms".
std::string over_text(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    if (d >= seconds(1)) return fmt::format("{} s", duration_cast<seconds>(d + milliseconds(500)).count());
    return fmt::format("{} ms", std::max<std::int64_t>(duration_cast<milliseconds>(d).count(), 0));
}

}  // namespace

std::chrono::nanoseconds Attempts::pause_after(std::uint32_t attempt) const {
    auto pause = first_pause;
    for (std::uint32_t n = 1; n < attempt && pause < max_pause; ++n) pause *= 2;
    return std::min(pause, max_pause);
}

std::chrono::nanoseconds Attempts::span(std::chrono::nanoseconds per_attempt) const {
    const std::uint32_t n = std::max<std::uint32_t>(max, 1);
    std::chrono::nanoseconds total = per_attempt * n;
    for (std::uint32_t k = 1; k < n; ++k) total += pause_after(k);
    return total;
}

AttemptEnd judge_attempt(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ValidationError& e) {
        return {Cause::Damaged, 0, e.error_class()};
    } catch (const DownloadError& e) {
        return {sink_cause(e), e.kind() == DownloadError::Kind::Status ? e.status() : std::uint16_t{0},
                e.error_class()};
    } catch (const net::Error& e) {
        return {transfer_cause(e), 0, e.error_class()};
    } catch (const boost::system::system_error& e) {
        if (aborted(e)) return {Cause::Cancelled, 0, {ErrorKind::Cancelled, 0}};
        return {Cause::Other, 0, classify(e)};
    } catch (const std::exception& e) {
        return {Cause::Other, 0, classify(e)};
    } catch (...) {
    }
    return {};
}

bool worth_another_attempt(const AttemptEnd& end) {
    switch (end.cause) {
        case Cause::Connect:
        case Cause::Broken:
        case Cause::Short:
        case Cause::Silent:
        case Cause::TooSlow:
            return true;
        // An unknown name stays unknown; a lookup that timed out has waited the resolver's own time.
        case Cause::Lookup:
            return end.error_class.kind == ErrorKind::Offline;
        case Cause::Status:
            return transient_status(end.status);
        case Cause::Damaged:
        case Cause::File:
        case Cause::Cancelled:
        case Cause::Other:
            return false;
    }
    return false;
}

bool waits_for_route(const AttemptEnd& end) {
    return end.error_class.kind == ErrorKind::Offline && worth_another_attempt(end);
}

std::string FileFailure::tried() const {
    if (attempts < 2) return {};
    return fmt::format("; tried {} times over {}", attempts, over_text(over));
}

std::string FileFailure::text() const {
    return error_text(error) + tried();
}

// What the batch's files share on the transfer threads: the stop, the
// first failures and the progress.
class BatchShared {
  public:
    explicit BatchShared(BatchRun run) : run_(std::move(run)) {}

    const BatchRun& run() const { return run_; }

    bool cancelled() const {
        return stop_.load(std::memory_order_relaxed) || (run_.cancelled && run_.cancelled());
    }
    bool stopping() const { return stop_.load(std::memory_order_relaxed); }
    void stop() {
        if (!stop_.exchange(true)) net::wake_downloads();
    }

    // The caller's own cancel (not the batch's stop at its first failure).
    bool cancelled_by_caller() const { return run_.cancelled && run_.cancelled(); }

    void note_failure(std::size_t i, FileFailure failure, std::exception_ptr error) {
        {
            std::lock_guard lock(failure_mutex_);
            if (!first_) first_ = BatchFailure{i, std::move(failure), std::move(error), false};
        }
        if (run_.stop_at_first_failure) stop();
    }
    void note_unstarted(std::size_t i) {
        std::lock_guard lock(failure_mutex_);
        if (!unstarted_ || i < *unstarted_) unstarted_ = i;
    }
    std::optional<BatchFailure> failure() {
        std::lock_guard lock(failure_mutex_);
        if (first_) return first_;
        if (!unstarted_) return std::nullopt;
        FileFailure never;
        never.cause = Cause::Cancelled;
        never.error_class = {ErrorKind::Cancelled, 0};
        never.error = cancelled_by_caller() ? cancelled_failure() : stopped();
        return BatchFailure{*unstarted_, never, never.error, true};
    }

    // The error of a file that ended because the caller cancelled.
    static std::exception_ptr cancelled_failure() {
        return std::make_exception_ptr(wrenfold::Error("cancelled", ErrorKind::Cancelled));
    }

    // ---- progress, on the transfer threads ----
    void started() {
        active_.fetch_add(1, std::memory_order_relaxed);
        heard(Clock::now(), false);
    }
    void ended() { active_.fetch_sub(1, std::memory_order_relaxed); }
    void bytes(std::uint64_t n) {
        bytes_.fetch_add(n, std::memory_order_relaxed);
        heard(Clock::now(), true);
    }
    void take_back(std::uint64_t n) {
        if (n == 0) return;
        bytes_.fetch_sub(n, std::memory_order_relaxed);
        taken_back_.fetch_add(n, std::memory_order_relaxed);
        changed();
    }
    void announced(std::uint64_t n) {
        announced_.fetch_add(n, std::memory_order_relaxed);
        changed();
    }
    void placed() {
        files_.fetch_add(1, std::memory_order_relaxed);
        changed();
    }
    void retrying(std::uint32_t attempt) {
        std::lock_guard lock(progress_mutex_);
        link_.store(Link::Retrying, std::memory_order_relaxed);
        attempt_ = attempt;
        post(Clock::now());
    }
    // A retry waits for a route: the link is Waiting until bytes come again.
    void waiting() {
        if (!run_.on_progress || link_.load(std::memory_order_relaxed) == Link::Waiting) return;
        std::lock_guard lock(progress_mutex_);
        if (link_.load(std::memory_order_relaxed) == Link::Waiting) return;
        link_.store(Link::Waiting, std::memory_order_relaxed);
        post(Clock::now());
    }

    // Read on every turn of each transfer thread's loop, for every transfer:
    // no lock unless a status is to go out.
    std::optional<Clock::time_point> due() const {
        if (!run_.on_progress) return std::nullopt;
        std::optional<Clock::time_point> at;
        if (pending_.load(std::memory_order_relaxed)) at = at_point(last_post_) + kProgressInterval;
        if (link_.load(std::memory_order_relaxed) == Link::Moving && active_.load(std::memory_order_relaxed) > 0) {
            const auto stall = at_point(last_heard_) + run_.stalled_after;
            at = at ? std::min(*at, stall) : stall;
        }
        return at;
    }
    void tick(Clock::time_point now) {
        if (!run_.on_progress) return;
        if (stalled(now)) {
            std::lock_guard lock(progress_mutex_);
            if (!stalled(now)) return;
            link_.store(Link::Waiting, std::memory_order_relaxed);
            post(now);
        } else {
            post_if_due(now);
        }
    }
    void flush() {
        if (!run_.on_progress) return;
        std::lock_guard lock(progress_mutex_);
        post(Clock::now());
    }

  private:
    static std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
    static Clock::time_point at_point(const std::atomic<std::int64_t>& t) {
        return Clock::time_point(Clock::duration(t.load(std::memory_order_relaxed)));
    }
    bool stalled(Clock::time_point now) const {
        return link_.load(std::memory_order_relaxed) == Link::Moving && active_.load(std::memory_order_relaxed) > 0 &&
               now - at_point(last_heard_) >= run_.stalled_after;
    }
    bool post_due(Clock::time_point now) const {
        return pending_.load(std::memory_order_relaxed) && now - at_point(last_post_) >= kProgressInterval;
    }
    void post_if_due(Clock::time_point now) {
        if (!post_due(now)) return;
        std::lock_guard lock(progress_mutex_);
        if (post_due(now)) post(now);
    }
    void heard(Clock::time_point now, bool moved) {
        if (!run_.on_progress) return;
        last_heard_.store(ticks(now), std::memory_order_relaxed);
        if (!moved) return;
        if (link_.load(std::memory_order_relaxed) != Link::Moving) {
            std::lock_guard lock(progress_mutex_);
            if (link_.load(std::memory_order_relaxed) != Link::Moving) {
                link_.store(Link::Moving, std::memory_order_relaxed);
                post(now);
                return;
            }
        }
        pending_.store(true, std::memory_order_relaxed);
        post_if_due(now);
    }
    void changed() {
        if (!run_.on_progress) return;
        pending_.store(true, std::memory_order_relaxed);
        post_if_due(Clock::now());
    }
    // Under progress_mutex_, so that the statuses go out in order.
    void post(Clock::time_point now) {
        last_post_.store(ticks(now), std::memory_order_relaxed);
        // Cleared before the counts are read: what comes meanwhile is sent next time.
        pending_.store(false, std::memory_order_seq_cst);
        const Link link = link_.load(std::memory_order_relaxed);
        BatchStatus status{bytes_.load(std::memory_order_relaxed), taken_back_.load(std::memory_order_relaxed),
                           files_.load(std::memory_order_relaxed), announced_.load(std::memory_order_relaxed),
                           link, 0, 0};
        if (link == Link::Retrying) {
            status.attempt = attempt_;
            status.attempts = run_.attempts.max;
        }
        try {
            run_.on_progress(status);
        } catch (...) {
        }
    }

    BatchRun run_;
    std::atomic<bool> stop_{false};
    std::mutex failure_mutex_;
    std::optional<BatchFailure> first_;
    std::optional<std::size_t> unstarted_;

    std::atomic<std::uint64_t> bytes_{0}, taken_back_{0}, files_{0}, announced_{0};
    std::atomic<int> active_{0};
    // Statuses go out under the mutex; what decides whether one is due is
    // read without it.
    std::mutex progress_mutex_;
    std::atomic<Link> link_{Link::Moving};  // written under the mutex
    std::uint32_t attempt_ = 0;             // under the mutex
    std::atomic<bool> pending_{false};      // something changed since the last status
    std::atomic<std::int64_t> last_post_{0};
    std::atomic<std::int64_t> last_heard_{ticks(Clock::now())};
};

namespace {

// One file of a batch on the transfer thread: each attempt through a fresh
// FileSink, judged where it ended, so that a file costs no trip to another
// thread.
class AttemptSink final : public net::DownloadSink {
  public:
    AttemptSink(std::shared_ptr<BatchShared> shared, std::size_t index, BatchFile file)
        : holder_(std::move(shared)), shared_(*holder_), index_(index), file_(std::move(file)) {}

    void start() override {
        ++attempt_;
        answered_ = false;
        if (!std::exchange(started_, true)) first_start_ = Clock::now();
        shared_.started();
        running_ = true;
        // The sink keeps what the last attempt wrote: this one asks for the rest.
        if (!rest_.empty()) return;
        fresh();
    }
    std::vector<net::Header> attempt_headers() const override { return rest_; }
    void head(std::uint16_t status, const net::Headers& headers) override {
        answered_ = true;
        // Asked for the rest and given the whole file: it starts over.
        if (!std::exchange(rest_, {}).empty() && status == 200) {
            shared_.take_back(std::exchange(counted_, 0));
            sink_->discard();
            fresh();
        }
        sink_->head(status, headers);
        if (file_.size == 0 && !announced_)
            if (const auto length = sink_->announced()) {
                announced_ = true;
                shared_.announced(*length);
            }
    }
    void body(std::string_view piece) override {
        sink_->body(piece);
        counted_ += piece.size();
        shared_.bytes(piece.size());
    }
    void end() override { sink_->end(); }
    bool cancelled() const override { return shared_.cancelled(); }
    std::optional<Clock::time_point> due() const override { return shared_.due(); }
    void tick(Clock::time_point now) override { shared_.tick(now); }
    std::chrono::nanoseconds pause_before_retry() const override { return pause_; }

    // The attempt ended with `e` (none: the body came whole); true asks for another.
    bool ended(std::exception_ptr e) {
        if (running_) shared_.ended();
        running_ = false;
        if (!e && sink_ && !sink_->finished()) {
            try {
                sink_->finish();
            } catch (...) {
                e = std::current_exception();
            }
        }
        // In place at its last byte: whatever ended the transfer after that leaves a whole, checked file.
        if (!e || (sink_ && sink_->finished())) {
            sink_.reset();
            shared_.placed();
            if (shared_.run().placed) shared_.run().placed(index_);
            return false;
        }
        rest_.clear();
        AttemptEnd end = judge_attempt(e);
        // A caller's cancel ends the file as cancelled, whatever the transfer met on its way out.
        if (end.cause != Cause::Damaged && shared_.cancelled_by_caller())
            end = {Cause::Cancelled, 0, {ErrorKind::Cancelled, 0}};
        const std::uint32_t max = std::max<std::uint32_t>(shared_.run().attempts.max, 1);
        // Without a route an attempt fails at once: while the file's attempts
        // could have taken, such an attempt does not count, and the next looks
        // for a route a moment later (the link says Waiting meanwhile).
        if (max > 1 && !shared_.cancelled() && waits_for_route(end)) {
            const auto now = Clock::now();
            if (!route_until_) {
                route_until_ = first_start_ + shared_.run().attempts.span(per_attempt());
                if (now < *route_until_)
                    logger()->warn("No route for {}, waiting for one: {}", net::redact_url(file_.request.url),
                                   error_text(e));
            }
            if (now < *route_until_) {
                --attempt_;
                drop_attempt();
                pause_ = kRouteLook;
                shared_.waiting();
                return true;
            }
        }
        // A body put together from parts that fails its check may be wrong in
        // the part kept from before: one fresh whole attempt, whatever is left.
        const bool refetch =
            !refetched_ && sink_ && sink_->resumed() && !shared_.cancelled() && end.cause == Cause::Damaged;
        if (refetch || (attempt_ < max && !shared_.cancelled() && worth_another_attempt(end))) {
            refetched_ = refetched_ || refetch;
            const bool resume = !refetch && sink_ && sink_->resumable();
            logger()->warn("Attempt {} of {} of {} failed, trying again{}: {}", attempt_, max,
                           net::redact_url(file_.request.url), resume ? " from where it broke off" : "",
                           error_text(e));
            if (resume)
                rest_ = sink_->resume();
            else
                drop_attempt();
            pause_ = shared_.run().attempts.pause_after(attempt_);
            shared_.retrying(std::min(attempt_ + 1, max));
            return true;
        }
        shared_.take_back(std::exchange(counted_, 0));
        FileFailure failure = failure_of(e, end);
        std::exception_ptr error = failure.error;
        if (file_.failed || shared_.run().failed) {
            try {
                error = file_.failed ? file_.failed(failure) : shared_.run().failed(index_, failure);
            } catch (...) {
                error = std::current_exception();
            }
        }
        if (sink_) sink_->discard();
        sink_.reset();
        shared_.note_failure(index_, std::move(failure), std::move(error));
        return false;
    }

  private:
    // What an attempt that is not resumed wrote goes.
    void drop_attempt() {
        shared_.take_back(std::exchange(counted_, 0));
        if (sink_) sink_->discard();
        sink_.reset();
    }

    // How long one attempt may take: its silence limit, else its head's.
    std::chrono::nanoseconds per_attempt() const {
        if (const auto& silence = shared_.run().silence;
            silence && *silence > std::chrono::nanoseconds::zero())
            return *silence;
        if (const auto& head = file_.request.head_within; head && *head > std::chrono::nanoseconds::zero())
            return *head;
        return kAttemptWithoutLimit;
    }

    // The value the caller is handed of the last attempt's failure `e`.
    FileFailure failure_of(std::exception_ptr e, const AttemptEnd& end) const {
        FileFailure f;
        f.cause = end.cause;
        f.status = end.status;
        f.error_class = end.error_class;
        f.attempts = attempt_;
        f.answered = answered_;
        f.over = started_ ? Clock::now() - first_start_ : std::chrono::nanoseconds::zero();
        if (sink_) {
            f.received = sink_->received();
            f.announced = sink_->announced();
        }
        if (end.cause == Cause::Cancelled) {
            f.error = shared_.cancelled_by_caller() ? BatchShared::cancelled_failure() : stopped();
            return f;
        }
        f.error = e;
        try {
            std::rethrow_exception(e);
        } catch (const ValidationError& v) {
            f.detail = v.detail();
        } catch (...) {
        }
        return f;
    }

  private:
    void fresh() {
        counted_ = 0;
        sink_ = file_.sink();
        sink_->start();
    }

    std::shared_ptr<BatchShared> holder_;
    BatchShared& shared_;
    std::size_t index_;
    BatchFile file_;
    std::unique_ptr<FileSink> sink_;
    std::uint32_t attempt_ = 0;
    std::uint64_t counted_ = 0;  // the body bytes of the sink's attempts
    // The headers of the attempt about to start (or under way, until its head)
    // that asks for the rest of the body: none when it starts over.
    std::vector<net::Header> rest_;
    std::chrono::nanoseconds pause_{0};
    Clock::time_point first_start_{};
    bool started_ = false;
    bool answered_ = false;  // the attempt under way had its answer's head
    // Set at the first attempt that found no route: until then such attempts do not count.
    std::optional<Clock::time_point> route_until_;
    bool announced_ = false;
    bool running_ = false;
    bool refetched_ = false;  // the fresh attempt after a resumed body failed its check was given
};

// Thrown by make() once the batch has stopped: nothing of that file is made.
struct NotStarted {};

}  // namespace

boost::asio::awaitable<std::optional<BatchFailure>> run_batch(net::Client client, BatchRun run) {
    if (run.size == 0) co_return std::nullopt;
    const std::size_t parallel = std::max<std::size_t>(run.parallel, 1);
    const std::size_t size = run.size;
    auto shared = std::make_shared<BatchShared>(std::move(run));
    net::DownloadList list;
    list.size = size;
    list.make = [shared](std::size_t i) -> net::DownloadJob {
        if (shared->stopping() || shared->cancelled()) throw NotStarted{};
        BatchFile file = shared->run().make(i);
        net::Request request = file.request;
        auto sink = std::make_shared<AttemptSink>(shared, i, std::move(file));
        AttemptSink* raw = sink.get();
        return {std::move(request), std::move(sink), shared->run().silence,
                [raw](std::exception_ptr e) { return raw->ended(std::move(e)); }};
    };
    list.failed_to_make = [shared](std::size_t i, std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const NotStarted&) {
            shared->note_unstarted(i);
            return;
        } catch (...) {
        }
        FileFailure failure;
        failure.error_class = classify(e);
        failure.cause = failure.error_class.kind == ErrorKind::Cancelled ? Cause::Cancelled : Cause::Other;
        failure.error = e;
        std::exception_ptr error = e;
        if (shared->run().failed) {
            try {
                error = shared->run().failed(i, failure);
            } catch (...) {
                error = std::current_exception();
            }
        }
        shared->note_failure(i, std::move(failure), std::move(error));
    };
    try {
        auto downloading = net::download_all(client, std::move(list), parallel);
        co_await std::move(downloading);
    } catch (...) {
        // Abandoned: no transfer ends any more.
        shared->stop();
        throw;
    }
    shared->flush();
    co_return shared->failure();
}

}  // namespace wrenfold::download
