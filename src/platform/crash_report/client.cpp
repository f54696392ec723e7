/*
 * Turns breadcrumbs, messages and uncaught exceptions into JSON envelopes and posts them with
 * libcurl from a background thread that each enabled client owns. A capture call builds its
 * envelope on the caller's thread, holding scope_mutex while tags and breadcrumbs are written in,
 * then puts it on a bounded queue guarded by queue_mutex, from which run_sender takes it. The two
 * mutexes are not held together. Client and its sender thread share State, so a slow send can
 * outlive the client. init() publishes a client and hooks std::terminate; Guard::release() undoes
 * both before it closes the client.
 */
#include "platform/crash_report/client.hpp"

#include <cxxabi.h>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <typeinfo>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/crash_report/endpoint.hpp"
#include "platform/crash_report/scrub.hpp"
#include "platform/json/writer.hpp"
#include "platform/text.hpp"

namespace wrenfold::crash_report {

namespace {

// Reports beyond this many waiting are dropped rather than piling up behind
// an endpoint that does not answer.
constexpr std::size_t kMaxQueued = 30;

double now_seconds() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// Two 64-bit draws, each zero-padded to 16 digits, so the id has 32 hex digits whatever the
// values: a draw of 255 gives "00000000000000ff". The generator is per thread and needs no lock.
std::string new_event_id() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}{:016x}", rng(), rng());
}

// What the client keeps of a text: secrets removed, valid UTF-8 for JSON.
std::string clean(std::string_view s) {
    return text::lossy_utf8(scrub(s));
}

// Claims the whole block as consumed: libcurl treats a smaller count as a write error, and without
// a callback it would print the answer to stdout.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// One POST; failures are dropped: a client that cannot send loses its reports.
void post(const std::string& url, const std::string& auth, const std::string& body,
          std::chrono::milliseconds timeout) {
    static std::once_flag global_init;
    // Sender threads of two clients can get here at the same time, for instance after one was
    // replaced, so the global setup runs under a once_flag.
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) return;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, ("X-Sentry-Auth: " + auth).c_str());
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl does not copy this buffer; `body` has to stay alive and unchanged until
    // curl_easy_perform returns. The explicit size below spares it from looking for a terminating
    // null.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Keeps libcurl from using signals for its timeouts, which is not sound in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Connecting gets at most 2 seconds of the whole bound: a timeout of 5000 ms gives 2000 here,
    // one of 1500 ms gives 1500.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<std::int64_t>(timeout.count(), 2000)));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // A loopback endpoint is never reached through a proxy.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warning:
            return "warning";
        case Level::Error:
            return "error";
        case Level::Fatal:
            return "fatal";
    }
    // Reached only by a value outside the enumerators.
    return "error";
}

// Shared with the sender thread, which may outlive the client by one send.
struct Client::State {
    // The constructor sets options and endpoint before it starts the sender and nothing changes
    // them afterwards, so both threads read them without a lock.
    Options options;
    std::optional<Endpoint> endpoint;

    // Guards tags and breadcrumbs; mutable because envelope() is const and locks it.
    mutable std::mutex scope_mutex;
    std::map<std::string, std::string> tags;
    std::deque<Breadcrumb> breadcrumbs;

    // Guards queue, in_flight and stopping. Both the sender and flush() wait on queue_cv.
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<std::string> queue;
    // Reports taken off the queue whose POST has not returned; without it flush() would see an
    // empty queue and report success in the middle of a send.
    std::size_t in_flight = 0;
    bool stopping = false;
    std::thread sender;

    void run_sender() {
        std::unique_lock lock(queue_mutex);
        while (true) {
            queue_cv.wait(lock, [&] { return stopping || !queue.empty(); });
            // The wait ended with nothing queued, so stopping is set. Reports still queued at a
            // stop would be sent first, which is why close() has to empty the queue.
            if (queue.empty()) return;
            std::string body = std::move(queue.front());
            queue.pop_front();
            ++in_flight;
            // The POST can take the whole send_timeout; with the lock released, callers can go on
            // queueing meanwhile.
            lock.unlock();
            post(endpoint->envelope_url(), endpoint->auth_header(options.client_name), body,
                 options.send_timeout);
            lock.lock();
            --in_flight;
            queue_cv.notify_all();
        }
    }

    bool enqueue(std::string envelope) {
        {
            std::lock_guard g(queue_mutex);
            // The report being sent no longer counts, so 30 can wait behind one in flight; the
            // next is refused.
            if (stopping || queue.size() >= kMaxQueued) return false;
            queue.push_back(std::move(envelope));
        }
        // Has to be notify_all: a single wake-up could go to a thread waiting in flush() and leave
        // the sender asleep.
        queue_cv.notify_all();
        return true;
    }

    // Views only; the caller's strings must live until capture() returns.
    struct Exception {
        std::string_view type, value, mechanism;
    };

    // The envelope of one event: header line, item header line, event JSON.
    std::string envelope(const std::string& id, Level level, std::string_view logger,
                         std::string_view message, const std::optional<Exception>& exception) const {
        json::Writer w;
        w.begin_object();
        w.key("event_id");
        w.string(id);
        w.key("timestamp");
        w.floating(now_seconds());
        w.key("platform");
        w.string("native");
        w.key("level");
        w.string(level_name(level));
        if (!logger.empty()) {
            w.key("logger");
            w.string(logger);
        }
        if (!message.empty()) {
            w.key("message");
            w.begin_object();
            w.key("formatted");
            w.string(message);
            w.end_object();
        }
        if (exception) {
            w.key("exception");
            w.begin_object();
            w.key("values");
            w.begin_array();
            w.begin_object();
            w.key("type");
            w.string(exception->type);
            w.key("value");
            w.string(exception->value);
            w.key("mechanism");
            w.begin_object();
            w.key("type");
            w.string(exception->mechanism);
            w.key("handled");
            w.boolean(false);
            w.end_object();
            w.end_object();
            w.end_array();
            w.end_object();
        }
        w.key("release");
        w.string(options.release);
        w.key("environment");
        w.string(options.environment);
        {
            // One lock over both lists, so the event shows tags and breadcrumbs as they stood at
            // one moment.
            std::lock_guard g(scope_mutex);
            w.key("tags");
            w.begin_object();
            for (const auto& [k, v] : tags) {
                w.key(k);
                w.string(v);
            }
            w.end_object();
            w.key("breadcrumbs");
            w.begin_object();
            w.key("values");
            w.begin_array();
            for (const auto& b : breadcrumbs) {
                w.begin_object();
                w.key("timestamp");
                w.floating(b.timestamp);
                w.key("type");
                w.string("default");
                w.key("category");
                w.string(b.category);
                w.key("level");
                w.string(level_name(b.level));
                w.key("message");
                w.string(b.message);
                w.end_object();
            }
            w.end_array();
            w.end_object();
        }
        w.key("contexts");
        w.begin_object();
        w.key("os");
        w.begin_object();
        w.key("name");
        w.string("Linux");
        w.end_object();
        w.end_object();
        w.end_object();
        const std::string event = w.take();
        // Doubled braces are fmt's escape for literal ones. The length counts the bytes of the
        // event JSON alone, without the newline after it, and must match exactly for the receiver
        // to find the item's end. The id is plain hex and needs no JSON escaping.
        return fmt::format("{{\"event_id\":\"{}\"}}\n{{\"type\":\"event\",\"length\":{}}}\n{}\n", id,
                           event.size(), event);
    }

    std::string capture(Level level, std::string_view logger, std::string_view message,
                        const std::optional<Exception>& exception) {
        if (!endpoint) return {};
        std::string id = new_event_id();
        try {
            if (!enqueue(envelope(id, level, logger, message, exception))) return {};
        } catch (...) {
            return {};  // a report that cannot be built is dropped
        }
        return id;
    }
};

Client::Client(Options options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    if (!state_->options.endpoint.empty()) state_->endpoint = Endpoint::parse(state_->options.endpoint);
    // Started last, once the state is complete. The lambda's own shared_ptr keeps State alive
    // until run_sender returns, even after a detach.
    if (state_->endpoint) state_->sender = std::thread([s = state_] { s->run_sender(); });
}

Client::~Client() {
    close();
}

void Client::close() {
    // Not joinable means that no sender was started or that an earlier close() joined or detached
    // it, so repeated calls do nothing.
    if (!state_->sender.joinable()) return;
    flush(state_->options.shutdown_timeout);
    bool idle = false;
    {
        std::lock_guard g(state_->queue_mutex);
        state_->stopping = true;
        state_->queue.clear();
        // Read under the same lock that sets stopping: with nothing in flight and the queue
        // emptied, the sender can only wake and return, so the join is short. Otherwise a join
        // could last until the POST times out.
        idle = state_->in_flight == 0;
    }
    state_->queue_cv.notify_all();
    // A send still running past the bound finishes on its own thread.
    if (idle)
        state_->sender.join();
    else
        state_->sender.detach();
}

bool Client::enabled() const {
    return state_->endpoint.has_value();
}

const Options& Client::options() const {
    return state_->options;
}

void Client::set_tag(std::string_view key, std::string_view value) {
    if (!enabled()) return;
    std::lock_guard g(state_->scope_mutex);
    state_->tags.insert_or_assign(clean(key), clean(value));
}

void Client::add_breadcrumb(Level level, std::string_view category, std::string_view message) {
    if (!enabled() || state_->options.max_breadcrumbs == 0) return;
    // Cleaned and stamped before the lock is taken, which keeps the locked part short.
    Breadcrumb b{now_seconds(), level, clean(category), clean(message)};
    std::lock_guard g(state_->scope_mutex);
    state_->breadcrumbs.push_back(std::move(b));
    while (state_->breadcrumbs.size() > state_->options.max_breadcrumbs) state_->breadcrumbs.pop_front();
}

std::vector<Breadcrumb> Client::breadcrumbs() const {
    std::lock_guard g(state_->scope_mutex);
    return {state_->breadcrumbs.begin(), state_->breadcrumbs.end()};
}

std::string Client::capture_message(Level level, std::string_view logger, std::string_view message) {
    if (!enabled()) return {};
    return state_->capture(level, clean(logger), clean(message), std::nullopt);
}

std::string Client::capture_exception(std::string_view type, std::string_view value,
                                      std::string_view mechanism) {
    if (!enabled()) return {};
    // Named locals, because Exception holds views into them.
    const std::string t = clean(type), v = clean(value);
    return state_->capture(Level::Fatal, {}, {}, State::Exception{t, v, mechanism});
}

bool Client::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->queue_mutex);
    return state_->queue_cv.wait_for(lock, timeout,
                                     [&] { return state_->queue.empty() && state_->in_flight == 0; });
}

// ---- the process-wide client -----------------------------------------------

namespace {

// Atomic so that current() and the terminate handler can read it without taking install_mutex.
std::atomic<std::shared_ptr<Client>> CURRENT;
// The handler found by init(), put back by Guard::release(); null while none is saved.
std::terminate_handler previous_terminate = nullptr;
std::mutex install_mutex;

std::string demangle(const char* name) {
    int status = 0;
    // __cxa_demangle allocates with malloc, hence std::free as the deleter. A name it cannot
    // decode is returned as it came.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

[[noreturn]] void on_terminate() {
    static std::atomic<bool> entered{false};
    // Only the first entry reports. A second thread, or a failure during reporting that terminates
    // again, goes straight to the previous handler.
    if (!entered.exchange(true)) {
        try {
            if (const auto client = CURRENT.load()) {
                std::string type = "std::terminate";
                std::string value = "terminate called without an active exception";
                if (const auto eptr = std::current_exception()) {
                    try {
                        // Rethrown just to learn its type and text; the handlers below catch it
                        // again.
                        std::rethrow_exception(eptr);
                    } catch (const std::exception& e) {
                        type = demangle(typeid(e).name());
                        value = e.what();
                    } catch (...) {
                        // For something not derived from std::exception only the type is known:
                        // `throw 42` is reported as "int" with an empty value.
                        const auto* t = abi::__cxa_current_exception_type();
                        type = t ? demangle(t->name()) : "unknown exception";
                        value.clear();
                    }
                }
                client->capture_exception(type, value, "terminate");
                // The abort below would take the sender thread down with the report unsent.
                client->flush(client->options().shutdown_timeout);
            }
        } catch (...) {
        }
    }
    // The standard handler still prints what was thrown and aborts.
    if (previous_terminate && previous_terminate != on_terminate) previous_terminate();
    std::abort();
}

}  // namespace

std::shared_ptr<Client> current() {
    return CURRENT.load();
}

Guard init(Options options) {
    auto client = std::make_shared<Client>(std::move(options));
    std::lock_guard g(install_mutex);
    CURRENT.store(client);
    const auto previous = std::set_terminate(on_terminate);
    // On a second init() the handler found is on_terminate itself; saving that would lose the real
    // one.
    if (previous != on_terminate) previous_terminate = previous;
    return Guard(std::move(client));
}

Guard& Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // The held client is closed before the new one is taken over. With `guard = init(...)` the
        // new client is already current by then, so release() leaves it and the handler installed.
        release();
        client_ = std::move(other.client_);
    }
    return *this;
}

void Guard::release() {
    if (!client_) return;
    {
        std::lock_guard g(install_mutex);
        // A copy, since a failed exchange overwrites `expected` with the current client and
        // client_ is still needed below.
        auto expected = client_;
        // Fails when a later init() has replaced this client; the newer client and the handler
        // then stay in place.
        if (CURRENT.compare_exchange_strong(expected, nullptr) && previous_terminate) {
            std::set_terminate(previous_terminate);
            previous_terminate = nullptr;
        }
    }
    // Outside install_mutex, as it may block for the shutdown timeout, and after the uninstall, so
    // current() no longer hands out a closing client.
    client_->close();
    client_.reset();
}

}  // namespace wrenfold::crash_report
