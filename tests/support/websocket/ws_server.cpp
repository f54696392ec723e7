/*
 * Runs each WebSocket session on the thread that calls serve(), with an io_context of its own,
 * while the test scripts and inspects it from another thread. A session reads the upgrade request,
 * records it, takes the next scripted answer and, if that accepts, registers a Connection and runs
 * until reading ends. The test's pushes are posted to that io_context and sent one after another.
 * Logs, counters and the script share mutex_, and changed_ wakes waiters when a log or counter
 * changes. Where both locks are needed, mutex_ is taken before a connection's own mutex.
 */
#include "support/websocket/ws_server.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "support/http/socket.hpp"

namespace wrenfold::testing::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Close = http::AcceptLoop::Close;

struct WsServer::Push {
    enum class Kind { Text, Binary, Ping, Close, Drop } kind;
    std::string data;
    std::uint16_t code = 0;
};

// One accepted connection; pushes reach its io_context while it runs.
struct WsServer::Connection {
    // Guards `io`. A thread that holds it and sees `io` set knows that the io_context still
    // exists, since the session clears `io` under this lock before leaving.
    std::mutex mutex;
    asio::io_context* io = nullptr;  // null once the session has ended
    std::function<void(Push)> run;   // on the io_context's thread only
    int fd = -1;
    std::size_t number = 0;
};

namespace {

// Stands in for the accept loop's stop flag when the server is attached to a ScriptedServer and
// has no loop.
std::atomic<bool> never_stops{false};

ssl::context* as_context(const std::shared_ptr<void>& p) {
    return static_cast<ssl::context*>(p.get());
}

}  // namespace

// A null tls_context_ marks a plain server; url() and serve() decide by it. The loop is created
// last because it may call serve() as soon as it exists.
WsServer::WsServer(Tls tls, std::shared_ptr<const TestCa> ca) : ca_(std::move(ca)) {
    if (tls == Tls::On) {
        if (!ca_) ca_ = std::make_shared<TestCa>();
        auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
        context->use_certificate_chain(asio::buffer(ca_->server_certificate()));
        context->use_private_key(asio::buffer(ca_->server_key()), ssl::context::pem);
        tls_context_ = context;
    }
    loop_ = std::make_unique<http::AcceptLoop>("127.0.0.1", [this](int fd) { return serve(fd, {}); });
}

// The path is copied before it is moved on, since the destructor needs it again. loop_ stays null,
// which marks the attached mode.
WsServer::WsServer(http::ScriptedServer& http, std::string path) : http_(&http), http_path_(path) {
    http.take_over(std::move(path), [this](int fd, std::string already_read) { return serve(fd, std::move(already_read)); });
}

WsServer::~WsServer() {
    if (loop_) {
        loop_->stop([this] {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        });
        return;
    }
    // Attached: end the sessions still running on the HTTP server's threads.
    http_->take_over(http_path_, nullptr);
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (const auto& c : connections_) {
        std::lock_guard g(c->mutex);
        // shutdown() acts on the connection itself, so it also ends the read on the session's
        // duplicated descriptor. `io` is checked first because after the session `fd` may be
        // closed and its number reused.
        if (c->io) ::shutdown(c->fd, SHUT_RDWR);
    }
    // Waiting releases mutex_, which the sessions need in order to finish. active_ also covers
    // those that have not registered a connection yet.
    changed_.wait(lock, [this] {
        for (const auto& c : connections_) {
            std::lock_guard g(c->mutex);
            if (c->io) return false;
        }
        return active_ == 0;
    });
}

std::uint16_t WsServer::port() const {
    return loop_ ? loop_->port() : http_->port();
}

std::string WsServer::url(std::string_view target) const {
    return tls_context_ ? fmt::format("wss://localhost:{}{}", port(), target)
                        : fmt::format("ws://127.0.0.1:{}{}", port(), target);
}

void WsServer::answer(Answer standing) {
    std::lock_guard lock(mutex_);
    standing_ = standing;
}

void WsServer::answer_next(std::vector<Answer> queued) {
    std::lock_guard lock(mutex_);
    queued_.insert(queued_.end(), queued.begin(), queued.end());
}

// The caller must hold mutex_. With a standing accept and refuse(503) and drop() queued, the first
// upgrade gets 503, the second is dropped and the third is accepted.
Answer WsServer::next_answer() {
    if (queued_.empty()) return standing_;
    const Answer a = queued_.front();
    queued_.pop_front();
    return a;
}

// Returns a copy made under the lock, so the caller can go through it while sessions add more.
std::vector<http::CapturedRequest> WsServer::upgrades() const {
    std::lock_guard lock(mutex_);
    return upgrades_;
}

std::vector<Received> WsServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// Ended connections stay in connections_, so this counts all accepted so far, not those open now.
std::size_t WsServer::accepted() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

std::size_t WsServer::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

// `done` runs with mutex_ held, so it must read the members directly; calling a getter such as
// received() would lock the mutex twice. The result is false if `done` still fails at the timeout.
// The counts are totals, so wait_for_received(1) returns at once if a message came earlier.
bool WsServer::wait(std::chrono::milliseconds timeout, const std::function<bool()>& done) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, done);
}

bool WsServer::wait_for_upgrades(std::size_t n, std::chrono::milliseconds timeout) const {
    return wait(timeout, [&] { return upgrades_.size() >= n; });
}
bool WsServer::wait_for_received(std::size_t n, std::chrono::milliseconds timeout) const {
    return wait(timeout, [&] { return received_.size() >= n; });
}
bool WsServer::wait_for_accepted(std::size_t n, std::chrono::milliseconds timeout) const {
    return wait(timeout, [&] { return connections_.size() >= n; });
}
bool WsServer::wait_for_ended(std::size_t n, std::chrono::milliseconds timeout) const {
    return wait(timeout, [&] { return ended_ >= n; });
}

// True means the push was queued for the session, not that the client got it.
bool WsServer::push(Push p) {
    std::shared_ptr<Connection> target;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.rbegin(); it != connections_.rend() && !target; ++it) {
            std::lock_guard g((*it)->mutex);
            if ((*it)->io) target = *it;
        }
    }
    if (!target) return false;
    std::lock_guard g(target->mutex);
    // The session may have ended between the two locks, so `io` is checked again. Holding the
    // connection's mutex while posting keeps the io_context alive during the call.
    if (!target->io) return false;
    asio::post(*target->io, [target, p = std::move(p)]() mutable { target->run(std::move(p)); });
    return true;
}

bool WsServer::send_text(std::string text) {
    return push({Push::Kind::Text, std::move(text)});
}
bool WsServer::send_binary(std::string bytes) {
    return push({Push::Kind::Binary, std::move(bytes)});
}
bool WsServer::ping(std::string payload) {
    return push({Push::Kind::Ping, std::move(payload)});
}
bool WsServer::close(std::uint16_t code, std::string reason) {
    return push({Push::Kind::Close, std::move(reason), code});
}
bool WsServer::drop() {
    return push({Push::Kind::Drop, {}});
}

Close WsServer::serve(int fd, std::string already_read) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return Close::Orderly;
        ++active_;
    }
    // Lowers active_ on every way out of serve(), including failed handshakes and exceptions. It
    // notifies under the lock, so a destructor waiting on changed_ cannot go on and destroy it in
    // the middle of the call.
    struct Leave {
        WsServer& server;
        ~Leave() {
            std::lock_guard lock(server.mutex_);
            --server.active_;
            server.changed_.notify_all();
        }
    } leave{*this};

    asio::io_context io;
    tcp::socket socket(io);
    // The accept loop closes `fd` itself; the session works on a copy.
    socket.assign(tcp::v4(), ::dup(fd));
    if (!tls_context_) return session(fd, socket, std::move(already_read), io);
    ssl::stream<tcp::socket> tls(std::move(socket), *as_context(tls_context_));
    beast::error_code ec;
    tls.handshake(ssl::stream_base::server, ec);
    if (ec) return Close::Orderly;
    return session(fd, tls, std::move(already_read), io);
}

// Works the same over a plain socket and a TLS stream. `fd` is the caller's descriptor for the
// same connection, used for hang-up detection and shutdown.
template <class Stream>
Close WsServer::session(int fd, Stream& stream, std::string already_read, asio::io_context& io) {
    beast::flat_buffer buffer;
    // Bytes the HTTP server has already taken from the socket go in first, so that the parser sees
    // the request from its start.
    if (!already_read.empty()) {
        auto space = buffer.prepare(already_read.size());
        std::memcpy(space.data(), already_read.data(), already_read.size());
        buffer.commit(already_read.size());
    }
    bhttp::request<bhttp::string_body> request;
    beast::error_code ec;
    bhttp::read(stream, buffer, request, ec);
    if (ec) return Close::Orderly;

    http::CapturedRequest captured;
    captured.method = std::string(request.method_string());
    captured.target = std::string(request.target());
    // "/connect?v=2" gives the path "/connect" and the query "v=2". Without a "?", the path is the
    // whole target and the query stays empty.
    const auto q = captured.target.find('?');
    captured.path = captured.target.substr(0, q);
    if (q != std::string::npos) captured.query = captured.target.substr(q + 1);
    for (const auto& field : request) captured.headers.emplace_back(field.name_string(), field.value());
    captured.body = request.body();
    captured.received = std::chrono::steady_clock::now();
    Answer answer;
    {
        // Recording and choosing under one lock pairs the nth recorded request with the nth
        // answer. It happens before anything is sent, so a client that has its answer is already
        // in upgrades().
        std::lock_guard lock(mutex_);
        upgrades_.push_back(captured);
        answer = next_answer();
        changed_.notify_all();
    }

    switch (answer.kind) {
        case Answer::Kind::Refuse: {
            bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(answer.status), 11};
            response.set(bhttp::field::content_type, "text/plain");
            response.set(bhttp::field::connection, "close");
            response.body() = "refused";
            // Sets the Content-Length, 7 for "refused".
            response.prepare_payload();
            bhttp::write(stream, response, ec);
            return Close::Orderly;
        }
        case Answer::Kind::Silent:
            http::socket::wait_for_hangup(fd, loop_ ? loop_->stopping() : never_stops);
            return Close::Orderly;
        case Answer::Kind::Drop:
            return Close::Reset;
        case Answer::Kind::Accept:
            break;
    }

    bws::stream<Stream&> ws(stream);
    ws.accept(request, ec);
    if (ec) return Close::Orderly;

    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    bool reset = false;
    // The front element is the push being sent. It must stay in place until its write completes,
    // because the write refers to its data; a deque keeps references valid when more is added at
    // the back.
    std::deque<Push> out;
    bool writing = false;
    beast::flat_buffer incoming;

    const auto record = [&](Received r) {
        std::lock_guard lock(mutex_);
        r.connection = connection->number;
        received_.push_back(std::move(r));
        changed_.notify_all();
    };
    // Called while a read is in progress. Beast answers pings by itself, so they are only recorded
    // here; close frames are left to the read handler, which has the code and reason.
    ws.control_callback([&](bws::frame_type kind, beast::string_view payload) {
        if (kind == bws::frame_type::ping) record({MessageKind::Ping, std::string(payload)});
        if (kind == bws::frame_type::pong) record({MessageKind::Pong, std::string(payload)});
    });

    // Starts the front push unless one is running, since the stream allows only one write at a
    // time. `done` removes it and starts the next, whether or not the write succeeded.
    std::function<void()> write_next = [&] {
        if (writing || out.empty()) return;
        writing = true;
        Push& p = out.front();
        const auto done = [&](beast::error_code, auto&&...) {
            writing = false;
            out.pop_front();
            write_next();
        };
        switch (p.kind) {
            case Push::Kind::Text:
            case Push::Kind::Binary:
                // The text or binary setting stays on the stream, so it is set anew for each
                // message.
                ws.text(p.kind == Push::Kind::Text);
                ws.async_write(asio::buffer(p.data), done);
                break;
            case Push::Kind::Ping:
                ws.async_ping(bws::ping_data(p.data), done);
                break;
            case Push::Kind::Close: {
                bws::close_reason reason(static_cast<bws::close_code>(p.code));
                reason.reason = p.data;
                ws.async_close(reason, done);
                break;
            }
            case Push::Kind::Drop:
                // A drop waits its turn behind earlier pushes and discards later ones. Closing the
                // session's descriptor ends the pending read, but `fd` still holds the connection
                // open, so the flag passes the reset on to the caller of serve().
                reset = true;
                beast::get_lowest_layer(ws).close(ec);
                writing = false;
                out.clear();
                break;
        }
    };
    // Refers to locals of this session, so it may be called only from handlers that io.run()
    // executes.
    connection->run = [&](Push p) {
        out.push_back(std::move(p));
        write_next();
    };

    std::function<void()> read_next = [&] {
        ws.async_read(incoming, [&](beast::error_code error, std::size_t) {
            if (!error) {
                record({ws.got_text() ? MessageKind::Text : MessageKind::Binary,
                        beast::buffers_to_string(incoming.data())});
                // Without this the next message would be appended to this one.
                incoming.consume(incoming.size());
                read_next();
            } else if (error == bws::error::closed) {
                record({MessageKind::Close, std::string(ws.reason().reason.c_str()),
                        static_cast<std::uint16_t>(ws.reason().code)});
            }
        });
    };
    // The pending read is what keeps io.run() from returning at once when there is nothing to
    // send.
    read_next();

    {
        std::lock_guard lock(mutex_);
        std::lock_guard g(connection->mutex);
        // From here on push() can find the connection, so `run` had to be set before. Since this
        // shares a lock with the count, a push works right after wait_for_accepted() returns,
        // unless the session has ended already.
        connection->io = &io;
        connections_.push_back(connection);
        connection->number = connections_.size();
        // Covers a destructor that set stopping_ before this connection was in the list and so
        // could not shut it down.
        if (stopping_) ::shutdown(fd, SHUT_RDWR);
        changed_.notify_all();
    }
    io.run();
    {
        std::lock_guard lock(mutex_);
        std::lock_guard g(connection->mutex);
        // Must happen before serve() destroys the io_context; from now on push() passes over this
        // connection.
        connection->io = nullptr;
        ++ended_;
        changed_.notify_all();
    }
    // Handlers posted after the end go with the io_context, unrun.
    return reset ? Close::Reset : Close::Orderly;
}

}  // namespace wrenfold::testing::websocket
