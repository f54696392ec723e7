/*
 * Runs WebSocket client connections as coroutines over Boost.Beast. Connection::connect parses the
 * URL, picks a proxy route, and lets establish() do TCP, proxy, TLS and upgrade under a Deadline;
 * then it starts read_loop() on the connection's strand. The loop pushes messages to a bounded
 * queue, from which take() serves the reader, while sends hop to the strand and leave through one
 * outbound queue. Both directions share Connection::Impl, which coroutines hold by shared_ptr so
 * that it can outlast the Connection. The end of a connection reaches the reader through finish(),
 * and drop() forces that end by closing the socket.
 */
#include "platform/websocket/client.hpp"

#include <atomic>
#include <deque>
#include <exception>
#include <filesystem>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/net/url.hpp"
#include "platform/runtime/wait_queue.hpp"
#include "platform/websocket/proxy_handshake.hpp"
#include "platform/websocket/read_ahead.hpp"

namespace wrenfold::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using detail::ProxyRoute;

namespace {

constexpr std::chrono::milliseconds kDefaultConnectTimeout{30'000};
// How long close() waits for the server's close frame.
constexpr std::chrono::seconds kCloseTimeout{5};
// Messages read ahead of the reader before reading pauses.
constexpr std::size_t kReadAhead = 64;

// Gives the error code as a value instead of throwing, for calls whose failure is examined on the
// spot.
const auto kUseTuple = asio::as_tuple(asio::use_awaitable);

Error closed_error() {
    return Error(Error::Kind::Closed, "the WebSocket connection is closed");
}

// Where the connection goes and what it asks for.
struct Target {
    bool tls = false;
    std::string host;  // as the URL gives it: lower case, IPv6 in brackets
    std::string bare_host;  // without brackets, for resolving, SNI and the certificate check
    std::uint16_t port = 0;
    std::string resource;  // path and query
    std::string shown() const { return fmt::format("{}:{}", host, port); }
    // The Host header: the port only when it is not the scheme's default.
    std::string host_header() const {
        // With TLS, port 443 gives just the host, and port 8443 gives "host:8443".
        return port == (tls ? 443 : 80) ? host : fmt::format("{}:{}", host, port);
    }
};

std::string without_brackets(std::string_view host) {
    // "[::1]" becomes "::1"; text without both brackets is returned unchanged.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

// The path and query of an absolute URL, "/" when it has neither.
std::string resource_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
    const auto fragment = rest.find('#');
    if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
    const auto start = rest.find_first_of("/?");
    if (start == std::string_view::npos) return "/";
    std::string resource(rest.substr(start));
    if (resource.front() == '?') resource.insert(0, "/");
    return resource;
}

Target parse_target(const std::string& text) {
    // Parsing inside a lambda lets `url` be initialised in one step while a parse failure still
    // becomes a Connect error.
    net::Url url = [&] {
        try {
            return net::Url::parse(text, true);
        } catch (const std::exception& e) {
            throw Error(Error::Kind::Connect, fmt::format("invalid WebSocket URL: {}", e.what()));
        }
    }();
    Target t;
    if (url.scheme() == "wss") {
        t.tls = true;
    } else if (url.scheme() != "ws") {
        throw Error(Error::Kind::Connect, fmt::format("unsupported WebSocket URL scheme \"{}\"", url.scheme()));
    }
    t.host = url.host();
    t.bare_host = without_brackets(url.host());
    // Port 0 from the URL means that none was given, and the scheme's default applies.
    t.port = url.port() != 0 ? url.port() : (t.tls ? 443 : 80);
    t.resource = resource_of(text);
    return t;
}

// The proxy `client` uses for this target, looked up as for the matching
// http or https URL so that the environment's per-scheme proxies apply.
std::optional<ProxyRoute> proxy_route(const net::Client& client, const Target& target) {
    const auto as_http = net::Url::parse(fmt::format("{}://{}:{}/", target.tls ? "https" : "http", target.host, target.port));
    const net::Proxy* proxy = client.proxy_for(as_http);
    if (!proxy) return std::nullopt;
    ProxyRoute route;
    const std::string& url = proxy->url();  // scheme://host[:port]
    const auto scheme_end = url.find("://");
    const std::string scheme = url.substr(0, scheme_end);
    if (scheme == "http" || scheme == "https") {
        route.kind = ProxyRoute::Kind::HttpConnect;
        route.tls = scheme == "https";
    } else if (scheme == "socks4") {
        route.kind = ProxyRoute::Kind::Socks4;
    } else if (scheme == "socks4a") {
        route.kind = ProxyRoute::Kind::Socks4a;
    } else if (scheme == "socks5") {
        route.kind = ProxyRoute::Kind::Socks5;
    } else if (scheme == "socks5h") {
        route.kind = ProxyRoute::Kind::Socks5h;
    } else {
        throw Error(Error::Kind::Connect, fmt::format("unsupported proxy scheme \"{}\"", scheme));
    }
    const std::string authority = url.substr(scheme_end + 3);
    // A colon separates a port only when no "]" follows it. "[::1]:1080" splits into "::1" and
    // 1080, while in "[::1]" the last colon is part of the address and the default port is used. A
    // port that is no number makes stoul throw, which connect() turns into a Connect error.
    const auto colon = authority.rfind(':');
    const bool has_port = colon != std::string::npos && authority.find(']', colon) == std::string::npos;
    route.host = without_brackets(has_port ? authority.substr(0, colon) : authority);
    // The HTTP client's defaults for a proxy without a port.
    route.port = has_port ? static_cast<std::uint16_t>(std::stoul(authority.substr(colon + 1)))
                          : (route.tls ? 443 : 1080);
    if (proxy->has_credentials()) route.credentials.emplace(proxy->login(), proxy->password());
    return route;
}

// Endings the reader sees as the end of the messages and not as a failure: the peer closed TCP,
// left out the TLS closing alert, or finished the close handshake.
bool is_clean_end(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == bws::error::closed;
}

}  // namespace

// Runs `op` on `strand` for a coroutine of another executor. A cancellation
// of the caller runs `on_cancel` on the strand. co_spawn's own forwarding of
// cancellation is not used: Boost 1.81 can deliver it after the spawned
// coroutine has finished, into a signal that is gone.
template <class T>
awaitable<T> on_strand(const Strand& strand, awaitable<T> op, std::function<void()> on_cancel) {
    auto state = co_await asio::this_coro::cancellation_state;
    auto slot = state.slot();
    if (slot.is_connected()) {
        // The cancellation arrives on the caller's executor, while on_cancel touches state owned
        // by the strand; hence the post.
        slot.assign([strand, on_cancel](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) asio::post(strand, on_cancel);
        });
    }
    // Takes the handler out of the slot on every exit, exceptions included, so that a later
    // cancellation of the caller cannot run on_cancel for an operation already over.
    struct Clear {
        asio::cancellation_slot slot;
        ~Clear() {
            if (slot.is_connected()) slot.clear();
        }
    } clear{slot};
    // The empty slot cuts `op` off from the caller's cancellation. It ends through what on_cancel
    // does to it, such as closing the socket, and the caller resumes once `op` has finished.
    co_return co_await asio::co_spawn(strand, std::move(op),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// The state shared by the reader, the senders and the background read loop.
// Sends and the read loop run on `strand`; the read-ahead queue is guarded by
// in_q's mutex, so that a reader takes what is queued without a trip to the
// strand and back.
class Connection::Impl : public std::enable_shared_from_this<Connection::Impl> {
  public:
    explicit Impl(Strand s) : strand(std::move(s)) {}
    virtual ~Impl() = default;

    // One message waiting to be written. `done` serves as a signal and not as a clock: the writer
    // sets `finished`, then cancels the timer to wake the sender, which rethrows `error` if it is
    // set.
    struct Outgoing {
        enum class Kind { Text, Binary, Ping, Close } kind;
        std::string data;
        std::uint16_t code = 1000;
        asio::steady_timer done;
        bool finished = false;
        std::exception_ptr error;
        Outgoing(Kind k, std::string d, std::uint16_t c, const Strand& s)
            : kind(k), data(std::move(d)), code(c), done(s) {}
    };

    Strand strand;
    // Cleared as soon as a close is queued, the connection is dropped or reading ends. Atomic
    // because is_open() reads it off the strand.
    std::atomic<bool> open{true};
    // Set once by finish(), under in_q's mutex.
    std::atomic<bool> ended{false};

    // Inbound messages read ahead by the read loop; in_q's mutex guards
    // them and the flags up to space_q. Readers wait in in_q, the read loop
    // waits in space_q while the read-ahead is full.
    runtime::detail::WaitQueue in_q{runtime::detail::WaitQueue::Resume::Defer};
    std::deque<Message> inbound;
    // Set when a Close message has been taken; later reads then return empty without waiting.
    bool close_returned = false;
    // A take() is under way. A second one at the same time is refused with an error.
    bool reading = false;
    // The read loop is parked on space_q or about to be, so a reader that makes room has to wake
    // it.
    bool loop_waits = false;
    // Lifts the read-ahead limit after drop(), so that a parked loop goes on to read, meets the
    // closed socket and finishes.
    bool stop_reading = false;
    // Thrown to the reader once the queued messages are used up; null after a clean end.
    std::exception_ptr failure;
    runtime::detail::WaitQueue space_q;

    // Outbound messages: the first sender writes the queue out, the others
    // wait for their own message. On the strand.
    std::deque<std::shared_ptr<Outgoing>> outbound;
    // A sender is writing the queue out. Others then add their message and wait.
    bool writing = false;
    // Set when a Close is queued, before it is written, so that no later message can follow it.
    bool close_sent = false;
    bool dropped = false;

    virtual awaitable<void> write(Outgoing& out) = 0;
    virtual awaitable<void> read_loop() = 0;
    virtual void shut() = 0;

    // On the strand: the socket goes without a close handshake.
    void drop() {
        // Set before shut(), because the read it aborts looks at this flag to report a clean end
        // instead of a broken connection.
        dropped = true;
        open = false;
        shut();
        {
            // stop_reading has to be set before the notification below, or the loop would wake,
            // find the queue still full and wait again. in_q's mutex is released before space_q's
            // is taken.
            std::lock_guard lock(in_q.mutex());
            stop_reading = true;
        }
        std::lock_guard lock(space_q.mutex());
        space_q.notify_all();
    }

    // A cancelled send or close: a frame may be half written, so the
    // connection goes.
    void abandon() {
        // Once the read loop has finished, a late cancellation has nothing left to end.
        if (ended) return;
        drop();
    }

    // Does not enforce kReadAhead. The loop checks it before a read, and pings or pongs met during
    // that read may take the queue past 64.
    void push(Message message) {
        std::lock_guard lock(in_q.mutex());
        inbound.push_back(std::move(message));
        in_q.notify_all();
    }

    // Messages already queued stay, so a reader gets them before the end or the error. `ended` and
    // `failure` change under one lock, so take() cannot see the first without the second.
    void finish(std::exception_ptr error) {
        open = false;
        std::lock_guard lock(in_q.mutex());
        ended = true;
        failure = std::move(error);
        in_q.notify_all();
    }

    // Waits until `timer` is cancelled; throws when the awaiting coroutine is.
    static awaitable<void> wait_on(asio::steady_timer& timer) {
        // The timer never expires by itself; a cancel() is what ends the wait.
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(kUseTuple);
        // The wait completes with the same code whether the timer or the coroutine was cancelled,
        // so the cancellation state has to tell the two apart.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }

    // On the strand, for the read loop: waits while the read-ahead is full.
    awaitable<void> wait_for_space() {
        {
            std::lock_guard lock(in_q.mutex());
            // The size check and loop_waits share one lock. A reader that takes messages right
            // after it sees the flag and calls wake_loop(), and the predicate below looks at the
            // size afresh, so room made in between is noticed.
            if (inbound.size() < kReadAhead || stop_reading) co_return;
            loop_waits = true;
        }
        co_await space_q.wait([this] {
            std::lock_guard lock(in_q.mutex());
            return inbound.size() < kReadAhead || stop_reading;
        });
        std::lock_guard lock(in_q.mutex());
        loop_waits = false;
    }

    // Under in_q's mutex: moves queued messages to `batch` (one, or all up to
    // and with a Close); whether the read loop waits for the room made.
    bool take_locked(std::vector<Message>& batch, bool all) {
        // Stops for good at a Close. With Text, Close, Pong queued and `all` set, the batch is
        // Text and Close; the Pong stays behind and is not handed out.
        while (!close_returned && !inbound.empty()) {
            batch.push_back(std::move(inbound.front()));
            inbound.pop_front();
            if (batch.back().kind == MessageKind::Close) close_returned = true;
            if (!all) break;
        }
        return loop_waits;
    }

    void wake_loop() {
        std::lock_guard lock(space_q.mutex());
        space_q.notify_all();
    }

    // The next messages (one, or all queued), waiting for the first; empty
    // at the end. A cancelled wait throws operation_aborted.
    awaitable<std::vector<Message>> take(bool all) {
        {
            std::lock_guard lock(in_q.mutex());
            if (reading) throw Error(Error::Kind::Transport, "a WebSocket read is already outstanding");
            reading = true;
        }
        // Resets `reading` on every way out, a cancelled wait included, so that the next read is
        // not refused.
        struct Done {
            Impl& impl;
            ~Done() {
                std::lock_guard lock(impl.in_q.mutex());
                impl.reading = false;
            }
        } done{*this};
        std::vector<Message> batch;
        for (;;) {
            bool wake = false;
            {
                std::lock_guard lock(in_q.mutex());
                if (close_returned) co_return batch;
                // Queued messages are taken before `ended` is looked at, so those that came before
                // a break are still delivered. `failure` is kept, and further reads throw it
                // again.
                wake = take_locked(batch, all);
                if (batch.empty() && ended) {
                    if (failure) std::rethrow_exception(failure);
                    co_return batch;
                }
            }
            // Called after in_q's mutex is released, as wake_loop() takes the mutex of space_q.
            if (wake) wake_loop();
            if (!batch.empty()) co_return batch;
            // A cancellation here loses no message: the batch is empty, and what arrives stays in
            // `inbound` for the next read.
            co_await in_q.wait([this] { return !inbound.empty() || ended || close_returned; });
        }
    }

    awaitable<void> send(Outgoing::Kind kind, std::string data, std::uint16_t code) {
        // Closing twice, or after the end, is silently done, while other messages are refused. A
        // Close after drop() is still accepted and completes below without being written.
        if (kind == Outgoing::Kind::Close) {
            if (close_sent || ended) co_return;
        } else if (close_sent || ended || dropped) {
            throw closed_error();
        }
        if (kind == Outgoing::Kind::Close) {
            // No suspension lies between this and the push, so on the strand no other send can get
            // behind the Close.
            close_sent = true;
            open = false;
        }
        auto mine = std::make_shared<Outgoing>(kind, std::move(data), code, strand);
        outbound.push_back(mine);
        // The stream takes one message write at a time, so one sender writes for the rest. If A is
        // writing while B and C queue theirs, A writes its own, then B's and C's, before it
        // returns; B resumes as soon as its own message is finished.
        if (writing) {
            while (!mine->finished) co_await wait_on(mine->done);
        } else {
            writing = true;
            while (!outbound.empty()) {
                auto out = outbound.front();
                outbound.pop_front();
                try {
                    // Checked again for each message, as the connection may have ended while an
                    // earlier write was suspended. A Close then counts as done.
                    if (ended || dropped) {
                        if (out->kind != Outgoing::Kind::Close) throw closed_error();
                    } else {
                        co_await write(*out);
                    }
                } catch (const Error&) {
                    // Stored and not thrown, so that the loop goes on, the other senders are
                    // released and the error reaches the sender it belongs to.
                    out->error = std::current_exception();
                } catch (const boost::system::system_error& e) {
                    // A failed Close is not reported, since the connection is over either way.
                    if (out->kind != Outgoing::Kind::Close)
                        out->error = std::make_exception_ptr(Error(
                            Error::Kind::Transport, fmt::format("WebSocket write failed: {}", e.code().message())));
                }
                // Set before the cancel, so that the woken sender finds its message finished.
                out->finished = true;
                out->done.cancel();
            }
            writing = false;
        }
        if (mine->error) std::rethrow_exception(mine->error);
    }
};

namespace {

// The real stream under Impl. `Next` is the layer below the WebSocket: plain TCP, or TLS over TCP,
// where the TLS may end at the server or at an https proxy.
template <class Next>
class StreamImpl final : public Connection::Impl {
  public:
    // Frames are read through a read-ahead buffer: one receive for many.
    using Socket = bws::stream<detail::ReadAhead<Next>>;

    explicit StreamImpl(Strand s, std::shared_ptr<ssl::context> context)
        : Impl(std::move(s)), context_(std::move(context)), ws_(make_socket(strand, context_.get())) {}

    Socket& socket() { return *ws_; }

    // The buffers point into out.data without a copy, so `out` has to live until the write
    // completes; send() holds it by shared_ptr for that time.
    awaitable<void> write(Outgoing& out) override {
        switch (out.kind) {
            case Outgoing::Kind::Text:
                // The text or binary setting stays on the stream from one message to the next, so
                // each write sets its own.
                ws_->text(true);
                co_await ws_->async_write(asio::buffer(out.data), asio::use_awaitable);
                break;
            case Outgoing::Kind::Binary:
                ws_->binary(true);
                co_await ws_->async_write(asio::buffer(out.data), asio::use_awaitable);
                break;
            case Outgoing::Kind::Ping:
                co_await ws_->async_ping(bws::ping_data(out.data), asio::use_awaitable);
                break;
            case Outgoing::Kind::Close: {
                bws::close_reason reason(static_cast<bws::close_code>(out.code));
                reason.reason = out.data;
                auto [ec] = co_await ws_->async_close(reason, kUseTuple);
                // The server's close frame or a time-out ends the connection either way.
                if (ec) shut();
                break;
            }
        }
    }

    awaitable<void> read_loop() override {
        // Keeps the Impl alive while the loop runs, since it is spawned detached and may outlast
        // the Connection.
        auto self = shared_from_this();
        // Called from within async_read. The payload is a view, so it is copied into the message.
        // A close frame is left out here because it shows up below as bws::error::closed.
        ws_->control_callback([this](bws::frame_type kind, beast::string_view payload) {
            if (kind == bws::frame_type::ping) push(Message{MessageKind::Ping, std::string(payload)});
            if (kind == bws::frame_type::pong) push(Message{MessageKind::Pong, std::string(payload)});
        });
        beast::flat_buffer buffer;
        for (;;) {
            // While this waits no read is made, so unread data piles up in the socket and TCP flow
            // control slows the server.
            co_await wait_for_space();
            auto [ec, n] = co_await ws_->async_read(buffer, kUseTuple);
            if (!ec) {
                push(Message{ws_->got_text() ? MessageKind::Text : MessageKind::Binary,
                             beast::buffers_to_string(buffer.data())});
                // async_read appends to the buffer, so the finished message has to be removed
                // before the next one.
                buffer.consume(buffer.size());
                continue;
            }
            if (ec == bws::error::closed) {
                const auto& reason = ws_->reason();
                // Code 0 means that the close frame carried no status. The reader gets 1005, the
                // protocol's number for that case; a 1001 from the server is passed on as 1001.
                const auto code = static_cast<std::uint16_t>(reason.code);
                // Pushed before finish(), so that the reader gets the Close message ahead of the
                // end.
                push(Message{MessageKind::Close, std::string(reason.reason.c_str()), code == 0 ? std::uint16_t{1005} : code});
                finish(nullptr);
            } else if (is_clean_end(ec) || dropped) {
                // An aborted read after drop() also ends here: the end was asked for on this side
                // and is no failure.
                finish(nullptr);
            } else {
                finish(std::make_exception_ptr(
                    Error(Error::Kind::Transport, fmt::format("WebSocket connection broke: {}", ec.message()))));
            }
            break;
        }
        // The callback holds a bare `this`, so it is removed before `self` is released.
        ws_->control_callback();
    }

    void shut() override {
        // The socket may not be connected, or already be closed, so the error is ignored. Closing
        // the TCP stream also aborts the operations pending on it, which is how drop() and
        // Deadline::stop() end them.
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*ws_).close();
    }

  private:
    static std::unique_ptr<Socket> make_socket(const Strand& strand, ssl::context* context) {
        // The plain stream has no use for a TLS context and is given a null one, so the
        // dereference has to stay in the other branch.
        if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
            return std::make_unique<Socket>(strand);
        } else {
            return std::make_unique<Socket>(strand, *context);
        }
    }

    // Declared before ws_ so that it is built first and destroyed last; the TLS stream is
    // constructed from it.
    std::shared_ptr<ssl::context> context_;
    std::unique_ptr<Socket> ws_;
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using PlainImpl = StreamImpl<beast::tcp_stream>;
// wss, or ws through an https proxy.
using TlsImpl = StreamImpl<TlsStream>;

// The client side of a TLS handshake: SNI, the peer's certificate checked
// against the trusted roots and `host`.
template <class Stream>
awaitable<void> tls_handshake(Stream& tls, const std::string& host) {
    // Just the outcome of the parse matters: an error means that `host` is a name. The host must
    // come without brackets, or an IPv6 literal would pass for one.
    boost::system::error_code not_literal;
    asio::ip::make_address(host, not_literal);
    // Servers choose their certificate by name; an address literal sends none.
    if (not_literal && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()))
        throw Error(Error::Kind::Connect, "cannot set the TLS server name");
    // Both settings have to precede the handshake, during which the certificate is checked.
    // verify_peer demands a valid chain, and the callback adds that the certificate is issued for
    // `host`.
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(host));
    co_await tls.async_handshake(ssl::stream_base::client, asio::use_awaitable);
}

// The tunnel through the proxy, over `stream` (TCP, or TLS to an https proxy).
template <class Stream>
awaitable<void> proxy_handshake(Stream& stream, const ProxyRoute& proxy, const Target& target,
                                const asio::ip::address* address) {
    switch (proxy.kind) {
        case ProxyRoute::Kind::HttpConnect:
            // The target goes in as the URL has it, with brackets around IPv6; the SOCKS calls get
            // the bare host and the resolved address.
            co_await detail::http_connect(stream, proxy, target.host, target.port);
            break;
        case ProxyRoute::Kind::Socks4:
        // For socks4a and socks5h `address` is null, because establish() leaves the name for the
        // proxy to resolve.
        case ProxyRoute::Kind::Socks4a:
            co_await detail::socks4_connect(stream, proxy, target.bare_host, address, target.port);
            break;
        case ProxyRoute::Kind::Socks5:
        case ProxyRoute::Kind::Socks5h:
            co_await detail::socks5_connect(stream, proxy, target.bare_host, address, target.port);
            break;
    }
}

// The connect time-out: on expiry it cancels the name lookup and closes the
// socket, which ends whatever step of the connect is under way.
// A cancellation of the caller ends the connect the same way.
struct Deadline {
    explicit Deadline(const Strand& strand) : timer(strand), resolver(strand) {}
    asio::steady_timer timer;
    tcp::resolver resolver;
    // Weak, so that the pending timer handler, which holds the Deadline, does not keep a failed
    // connection alive.
    std::weak_ptr<Connection::Impl> impl;
    // `fired` and `aborted` record why the connect was stopped, as the error from the closed
    // socket does not tell. `done` marks the connect as over.
    bool fired = false;
    bool aborted = false;
    bool done = false;

    void stop(bool by_timer) {
        // A cancellation or an expiry may already be queued when the connect ends. Without this
        // check it would shut a connection that has just been established.
        if (done) return;
        (by_timer ? fired : aborted) = true;
        resolver.cancel();
        if (auto i = impl.lock()) i->shut();
    }
};

std::string failure_text(const boost::system::system_error& e) {
    return e.code().message();
}

// Connects, runs the proxy handshake, TLS and the upgrade, on the strand.
template <class ImplType>
awaitable<std::shared_ptr<Connection::Impl>> establish(Strand strand, Target target, std::optional<ProxyRoute> proxy,
                                                       std::vector<net::Header> headers,
                                                       std::chrono::milliseconds timeout,
                                                       std::shared_ptr<ssl::context> context,
                                                       std::shared_ptr<Deadline> deadline) {
    auto impl = std::make_shared<ImplType>(strand, context);
    auto& ws = impl->socket();
    auto& lowest = beast::get_lowest_layer(ws);
    deadline->impl = impl;
    // A cancellation that ran before `impl` was stored had no socket to shut, so the flag is its
    // one trace.
    if (deadline->aborted) throw boost::system::system_error(asio::error::operation_aborted);
    auto& resolver = deadline->resolver;
    deadline->timer.expires_after(timeout);
    // The handler shares ownership of the Deadline, as it can run after establish() has returned.
    // A cancelled timer brings an error code and stops nothing.
    deadline->timer.async_wait([deadline](const boost::system::error_code& ec) {
        if (!ec) deadline->stop(true);
    });
    struct CancelOnExit {
        Deadline& d;
        ~CancelOnExit() {
            d.done = true;
            d.timer.cancel();
        }
    } cancel_on_exit{*deadline};

    // Whole seconds are shown as such: 30000 ms gives "30 s", while 1500 ms does not survive the
    // division and gives "1500 ms".
    const auto timed_out = [&] {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        return Error(Error::Kind::TimedOut,
                     seconds * 1000 == timeout.count()
                         ? fmt::format("connect to {} timed out after {} s", target.shown(), seconds)
                         : fmt::format("connect to {} timed out after {} ms", target.shown(), timeout.count()));
    };
    // Names the step under way for the message of the last catch below, so it has to be set before
    // a step starts.
    std::string stage;
    try {
        // TCP, to the proxy or to the server.
        const bool resolve_target = !proxy || (proxy->kind != ProxyRoute::Kind::Socks4a &&
                                               proxy->kind != ProxyRoute::Kind::Socks5h &&
                                               proxy->kind != ProxyRoute::Kind::HttpConnect);
        stage = fmt::format("connect to {}", target.shown());
        std::optional<asio::ip::address> target_address;
        // A socks4 or socks5 proxy is sent an address, so the target is resolved here. For
        // socks4a, socks5h and an HTTP tunnel the name goes to the proxy, and without a proxy the
        // lookup further down serves.
        if (proxy && resolve_target) {
            const std::string service = std::to_string(target.port);
            auto found = co_await resolver.async_resolve(target.bare_host, service, asio::use_awaitable);
            for (const auto& entry : found) {
                const auto a = entry.endpoint().address();
                // Takes the first IPv4 address, or the first of any kind when there is no IPv4;
                // SOCKS4 has no room for IPv6. From an IPv6 address followed by two IPv4 ones, the
                // second entry is chosen.
                if (!target_address || (a.is_v4() && !target_address->is_v4())) target_address = a;
            }
        }
        if (proxy) stage = fmt::format("connect to proxy {}", proxy->shown());
        const std::string dial_host = proxy ? proxy->host : target.bare_host;
        const std::string dial_service = std::to_string(proxy ? proxy->port : target.port);
        const auto endpoints = co_await resolver.async_resolve(dial_host, dial_service, asio::use_awaitable);
        co_await lowest.async_connect(endpoints, asio::use_awaitable);
        // Small messages leave at once instead of waiting to be joined with later ones.
        lowest.socket().set_option(tcp::no_delay(true));

        const auto* address = target_address ? &*target_address : nullptr;
        const std::string target_tls_stage = fmt::format("TLS handshake with {}", target.shown());
        // One TLS layer serves two routes. With an https proxy it ends at the proxy, so its
        // handshake comes before the tunnel request. Otherwise it ends at the server, and a tunnel
        // has to be in place first.
        if constexpr (std::is_same_v<ImplType, TlsImpl>) {
            if (proxy && proxy->tls) {
                stage = fmt::format("TLS handshake with proxy {}", proxy->shown());
                // The two next_layer() calls pass the read-ahead layer and reach the TLS stream
                // itself.
                co_await tls_handshake(ws.next_layer().next_layer(), proxy->host);
                stage = fmt::format("proxy {}", proxy->shown());
                co_await proxy_handshake(ws.next_layer().next_layer(), *proxy, target, address);
            } else {
                if (proxy) {
                    stage = fmt::format("proxy {}", proxy->shown());
                    // Spoken on the TCP stream beneath TLS, which then starts inside the tunnel.
                    co_await proxy_handshake(lowest, *proxy, target, address);
                }
                stage = target_tls_stage;
                co_await tls_handshake(ws.next_layer().next_layer(), target.bare_host);
            }
        } else if (proxy) {
            stage = fmt::format("proxy {}", proxy->shown());
            co_await proxy_handshake(lowest, *proxy, target, address);
        }

        stage = fmt::format("upgrade of {}", target.shown());
        ws.set_option(bws::stream_base::decorator([headers = std::move(headers)](bws::request_type& request) {
            request.set(beast::http::field::user_agent, "Wrenfold");
            // insert() keeps several headers of one name, where set() would leave the last.
            for (const auto& h : headers) request.insert(h.name, h.value);
        }));
        bws::response_type response;
        const std::string host_header = target.host_header();
        // Taken as a value, because a declined upgrade needs the status from `response`.
        auto [ec] = co_await ws.async_handshake(response, host_header, target.resource, kUseTuple);
        if (ec) {
            if (deadline->fired) throw timed_out();
            if (ec == bws::error::upgrade_declined) {
                const auto status = static_cast<std::uint16_t>(response.result_int());
                throw Error(Error::Kind::Refused, fmt::format("upgrade refused with status {}", status), status);
            }
            throw boost::system::system_error(ec);
        }
    } catch (const Error& e) {
        // stop() surfaces as whatever error the current step met on the closed socket, so the
        // flags are asked before the error itself. A cancellation is reported ahead of a time-out.
        if (deadline->aborted) throw boost::system::system_error(asio::error::operation_aborted);
        if (deadline->fired) throw timed_out();
        throw;
    } catch (const boost::system::system_error& e) {
        if (deadline->aborted) throw boost::system::system_error(asio::error::operation_aborted);
        if (deadline->fired) throw timed_out();
        // An abort that neither flag explains is passed on as it is and not reported as a failed
        // connect.
        if (e.code() == asio::error::operation_aborted) throw;
        throw Error(Error::Kind::Connect, fmt::format("{}: {}", stage, failure_text(e)));
    }
    // The timer may fire while the last step is completing with success. The socket is shut by
    // then, so the connection cannot be returned.
    if (deadline->fired) throw timed_out();

    // After the upgrade: only the close handshake has a time limit.
    beast::get_lowest_layer(ws).expires_never();
    bws::stream_base::timeout limits{};
    // Beast applies this limit to the closing handshake too, which is what bounds the wait in
    // close().
    limits.handshake_timeout = kCloseTimeout;
    limits.idle_timeout = bws::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    // A message goes out as one frame, whatever its size.
    ws.auto_fragment(false);
    co_return impl;
}

}  // namespace

awaitable<Connection> Connection::connect(const net::Client& client, ConnectOptions options) {
    Target target = parse_target(options.url);
    std::optional<ProxyRoute> proxy;
    try {
        proxy = proxy_route(client, target);
    } catch (const Error&) {
        // Passed on untouched to keep its kind and text; the other exceptions, such as a bad port
        // number, are turned into a Connect error below.
        throw;
    } catch (const std::exception& e) {
        throw Error(Error::Kind::Connect, fmt::format("proxy: {}", e.what()));
    }
    // Read now, as `proxy` is moved from further down. A TlsImpl has a single TLS layer, so TLS to
    // the proxy and to the server cannot be combined.
    const bool proxy_tls = proxy && proxy->tls;
    if (proxy_tls && target.tls)
        throw Error(Error::Kind::Connect,
                    fmt::format("proxy {}: wss through an https proxy is not supported", proxy->shown()));
    // The call's own option comes first, then the client's setting, then 30 seconds.
    const auto timeout = options.connect_timeout.value_or(client.config().connect_timeout.value_or(kDefaultConnectTimeout));

    std::shared_ptr<ssl::context> context;
    if (target.tls || proxy_tls) {
        context = std::make_shared<ssl::context>(ssl::context::tls_client);
        context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        try {
            // A configured file takes the place of the system's trusted roots and is not added to
            // them.
            if (const auto& ca = client.config().ca_file) {
                context->load_verify_file(ca->string());
            } else {
                context->set_default_verify_paths();
            }
        } catch (const boost::system::system_error& e) {
            throw Error(Error::Kind::Connect, fmt::format("cannot load the trusted certificates: {}", e.code().message()));
        }
    }

    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    const std::string shown = net::redact_url(options.url);
    auto deadline = std::make_shared<Deadline>(strand);
    // Named first: g++ 12 destroys an awaitable temporary of a co_await twice.
    auto op = target.tls || proxy_tls
                  ? establish<TlsImpl>(strand, std::move(target), std::move(proxy), std::move(options.headers),
                                       timeout, context, deadline)
                  : establish<PlainImpl>(strand, std::move(target), std::move(proxy), std::move(options.headers),
                                         timeout, nullptr, deadline);
    // The callback shares ownership of the Deadline, because it is posted and may run after the
    // connect has ended.
    auto run = on_strand(strand, std::move(op), [deadline] { deadline->stop(false); });
    auto impl = co_await std::move(run);
    log::get("websocket")->debug("WebSocket connected to {}", shown);
    auto loop = impl->read_loop();
    // Started after the upgrade, when the stream can carry messages. Nothing awaits the loop, so
    // its outcome reaches the reader through finish().
    asio::co_spawn(strand, std::move(loop), asio::detached);
    co_return Connection(std::move(impl));
}

Connection::Connection() = default;
Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
    // The old connection moves into a temporary whose destructor aborts it. Assigning an object to
    // itself would abort the live connection, hence the check.
    if (this != &other) {
        Connection dropped(std::move(*this));
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Connection::~Connection() {
    // Releasing impl_ would not be enough: the read loop holds its own reference, so the socket
    // has to be closed to end it.
    abort();
}

awaitable<std::optional<Message>> Connection::read() {
    if (!impl_) throw closed_error();
    // The local copy keeps the Impl alive across the suspension, even if the Connection is moved
    // from or destroyed meanwhile.
    auto impl = impl_;
    auto op = impl->take(false);
    auto batch = co_await std::move(op);
    if (batch.empty()) co_return std::nullopt;
    co_return std::move(batch.front());
}

awaitable<std::vector<Message>> Connection::read_batch() {
    if (!impl_) throw closed_error();
    auto impl = impl_;
    // Takes what is queued in one go, up to and with a Close; an empty vector marks the end.
    auto op = impl->take(true);
    co_return co_await std::move(op);
}

awaitable<void> Connection::send_text(std::string text) {
    if (!impl_) throw closed_error();
    auto impl = impl_;
    auto op = impl->send(Impl::Outgoing::Kind::Text, std::move(text), 0);
    // Cancelling a send costs the whole connection through abandon(), even when its message was
    // still queued behind others. The same holds for send_binary(), ping() and close().
    auto run = on_strand(impl->strand, std::move(op), [impl] { impl->abandon(); });
    co_await std::move(run);
}

awaitable<void> Connection::send_binary(std::string bytes) {
    if (!impl_) throw closed_error();
    auto impl = impl_;
    auto op = impl->send(Impl::Outgoing::Kind::Binary, std::move(bytes), 0);
    auto run = on_strand(impl->strand, std::move(op), [impl] { impl->abandon(); });
    co_await std::move(run);
}

awaitable<void> Connection::ping(std::string payload) {
    // The protocol limits the payload of a control frame to 125 bytes.
    if (payload.size() > 125) throw Error(Error::Kind::Transport, "a ping payload is at most 125 bytes");
    if (!impl_) throw closed_error();
    auto impl = impl_;
    auto op = impl->send(Impl::Outgoing::Kind::Ping, std::move(payload), 0);
    auto run = on_strand(impl->strand, std::move(op), [impl] { impl->abandon(); });
    co_await std::move(run);
}

awaitable<void> Connection::close(std::uint16_t code, std::string reason) {
    if (!impl_) co_return;
    // A close frame also holds at most 125 bytes, two of which are the status code. A reason of
    // 200 bytes is cut to its first 123.
    if (reason.size() > 123) reason.resize(123);
    auto impl = impl_;
    auto op = impl->send(Impl::Outgoing::Kind::Close, std::move(reason), code);
    auto run = on_strand(impl->strand, std::move(op), [impl] { impl->abandon(); });
    co_await std::move(run);
}

void Connection::abort() {
    if (!impl_) return;
    // Runs at once when already on the strand and is queued otherwise. The lambda holds the Impl,
    // as the destructor calls this and impl_ is gone soon after.
    asio::dispatch(impl_->strand, [impl = impl_] { impl->drop(); });
}

bool Connection::is_open() const {
    // False from the moment a close is queued, though messages received earlier may still be read.
    return impl_ && impl_->open.load();
}

bool Connection::read_waiting() const {
    if (!impl_) return false;
    std::lock_guard lock(impl_->in_q.mutex());
    // Asks the queue of waiting readers, not `inbound`, which holds the messages.
    return impl_->in_q.size() > 0;
}

}  // namespace wrenfold::websocket
