/*
 * Plays a scripted HTTP/1.1 server for tests. The accept loop hands a connection's descriptor to
 * serve(), which reads one request after another, lets reply_for() record it and choose the reply,
 * cuts that to a range with ranged() and writes it out with the delay, pacing or fault it carries.
 * Replies are plain values put together by chained setters. One mutex guards the routes, takeovers
 * and recorded requests; callbacks are copied out under it and run without it. Its condition
 * variable lets the destructor cut short a reply that is pausing.
 */
#include "support/http/scripted_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/net/status.hpp"
#include "support/http/socket.hpp"

namespace wrenfold::testing::http {

std::optional<std::string> CapturedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (socket::iequals(n, name)) return v;
    return std::nullopt;
}

std::vector<std::string> CapturedRequest::headers_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (socket::iequals(n, name)) out.push_back(v);
    return out;
}

Reply Reply::status(std::uint16_t code, std::string body) {
    Reply r;
    r.code = code;
    r.body = std::move(body);
    return r;
}

Reply Reply::text(std::string body, std::uint16_t code) {
    return status(code, std::move(body)).header("Content-Type", "text/plain; charset=utf-8");
}

Reply Reply::json(std::string body, std::uint16_t code) {
    return status(code, std::move(body)).header("Content-Type", "application/json");
}

Reply Reply::redirect(std::uint16_t code, std::string location) {
    return status(code).header("Location", std::move(location));
}

Reply Reply::reset() {
    Reply r;
    r.fault = Fault::Reset;
    return r;
}

// The setters work on an rvalue and move it on, so they chain on a temporary; a named Reply needs
// std::move first. A header is appended, not replaced: adding Content-Type to Reply::json() sends
// two.
Reply Reply::header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

Reply Reply::after(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
}

// A reply holds one fault: reset_after(), stall_after() and endless() overwrite each other's, and
// the last call wins.
Reply Reply::reset_after(std::size_t body_bytes) && {
    fault = Fault::ResetBody;
    fault_after = body_bytes;
    return std::move(*this);
}

Reply Reply::stall_after(std::size_t body_bytes) && {
    fault = Fault::StallBody;
    fault_after = body_bytes;
    return std::move(*this);
}

Reply Reply::slowly(std::size_t piece_size, std::chrono::milliseconds pause) && {
    piece = piece_size;
    piece_delay = pause;
    return std::move(*this);
}

Reply Reply::offer_ranges() && {
    ranges = true;
    return std::move(*this).header("Accept-Ranges", "bytes");
}

namespace {

// The value of the first header of `reply` named `name`.
std::optional<std::string> reply_header(const Reply& reply, std::string_view name) {
    for (const auto& [n, v] : reply.headers)
        if (socket::iequals(n, name)) return v;
    return std::nullopt;
}

// `reply` as the part a range request asks for, when it offers ranges and
// the request's validator is its own.
Reply ranged(Reply reply, const CapturedRequest& request) {
    const auto range = request.header("range");
    // Just the open-ended form "bytes=N-" is cut; "bytes=0-99" or "bytes=-500" gets the whole
    // reply.
    if (!reply.ranges || !range || !range->starts_with("bytes=") || !range->ends_with("-")) return reply;
    // A text is unequal to an empty optional, so a reply with neither ETag nor Last-Modified fails
    // any If-Range and goes out whole. The match is literal, quotes included.
    if (const auto validator = request.header("if-range");
        validator && *validator != reply_header(reply, "etag") && *validator != reply_header(reply, "last-modified"))
        return reply;
    // Drops the six characters of "bytes=" and the final dash: "bytes=400-" has 10, so 3 are taken
    // from position 6, "400".
    const std::string from_text = range->substr(6, range->size() - 7);
    if (from_text.empty() || from_text.find_first_not_of("0123456789") != std::string::npos) return reply;
    const std::size_t from = std::stoul(from_text), size = reply.body.size();
    // A start at or past the end gets the whole reply, not a 416. This also covers an empty body,
    // for which `size - 1` below would wrap.
    if (from >= size) return reply;
    reply.code = 206;
    // The last position is inclusive: byte 400 of a 1000-byte body gives "bytes 400-999/1000" and
    // 600 bytes.
    reply.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", from, size - 1, size));
    reply.body = reply.body.substr(from);
    return reply;
}

}  // namespace

Reply Reply::endless() && {
    fault = Fault::Endless;
    // An empty unit would keep the loop below from ever ending.
    if (body.empty()) body = "x";
    // Sent in blocks of at least 64 KiB, however short the body.
    const std::string unit = body;
    while (body.size() < (std::size_t{64} << 10)) body += unit;
    return std::move(*this);
}

Reply Reply::in_chunks() && {
    chunked = true;
    return std::move(*this);
}

namespace {

// One chunk of a chunked body; nothing for no bytes (an empty chunk would end it).
std::string chunk(std::string_view data) {
    if (data.empty()) return {};
    // The size is in hex and leaves out both line ends: 26 bytes are announced as "1a".
    return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Sends `data`, waiting for room a little at a time, until it is sent, the
// peer is gone or `stopping` is set. False unless it was sent.
bool send_unless_stopped(int fd, std::string_view data, const std::atomic<bool>& stopping) {
    while (!data.empty()) {
        if (stopping.load()) return false;
        pollfd p{fd, POLLOUT, 0};
        // Waits 50 ms at most, so that a client that reads nothing cannot keep the loop from
        // seeing `stopping`.
        if (::poll(&p, 1, 50) < 0) return false;
        if (!(p.revents & POLLOUT)) {
            if (p.revents & (POLLERR | POLLHUP)) return false;
            continue;
        }
        // Writable means room for some bytes, perhaps not for all. MSG_DONTWAIT takes what fits
        // instead of blocking out of reach of `stopping`, and MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

ScriptedServer::ScriptedServer(std::string address, int backlog)
    : loop_(std::move(address), [this](int fd) { return serve(fd); }, AcceptLoop::Shaping::Link, backlog) {}

ScriptedServer::~ScriptedServer() {
    loop_.stop([this] {
        // Taking the lock orders the flag before any waiter's next check.
        { std::lock_guard g(mutex_); }
        stopped_.notify_all();
    });
}

std::string ScriptedServer::origin() const {
    return fmt::format("http://{}:{}", address(), port());
}

std::string ScriptedServer::url(std::string_view target) const {
    return origin() + std::string(target);
}

ScriptedServer& ScriptedServer::route(std::string path, std::vector<Reply> replies) {
    std::lock_guard g(mutex_);
    // Replaces the path's whole entry: the script starts again at its first reply and an earlier
    // handler is gone. Requests already recorded stay.
    routes_[std::move(path)] = Route{std::move(replies), 0, nullptr};
    return *this;
}

ScriptedServer& ScriptedServer::route(std::string path, Reply reply) {
    return route(std::move(path), std::vector<Reply>{std::move(reply)});
}

ScriptedServer& ScriptedServer::handle(std::string path, Handler handler) {
    std::lock_guard g(mutex_);
    routes_[std::move(path)] = Route{{}, 0, std::move(handler)};
    return *this;
}

ScriptedServer& ScriptedServer::take_over(std::string path, Takeover takeover) {
    std::lock_guard g(mutex_);
    if (takeover) {
        takeovers_[std::move(path)] = std::move(takeover);
    } else {
        takeovers_.erase(path);
    }
    return *this;
}

std::vector<CapturedRequest> ScriptedServer::requests() const {
    std::lock_guard g(mutex_);
    return requests_;
}

std::vector<CapturedRequest> ScriptedServer::requests(std::string_view path) const {
    std::lock_guard g(mutex_);
    std::vector<CapturedRequest> out;
    for (const auto& r : requests_)
        if (r.path == path) out.push_back(r);
    return out;
}

Reply ScriptedServer::reply_for(const CapturedRequest& request) {
    Handler handler;
    {
        std::lock_guard g(mutex_);
        // Recorded before the lookup, so a request that ends in the 404 is listed too.
        requests_.push_back(request);
        const auto it = routes_.find(request.path);
        if (it == routes_.end()) return Reply::text("no route for " + request.path, 404);
        Route& route = it->second;
        if (!route.handler) {
            if (route.replies.empty()) return Reply::status(204);
            // With two replies, requests one to four get indexes 0, 1, 1, 1. The empty script was
            // dealt with above, so `size() - 1` cannot wrap.
            const std::size_t i = std::min(route.next, route.replies.size() - 1);
            ++route.next;
            return route.replies[i];
        }
        handler = route.handler;
    }
    // Without the lock the handler may call requests() or route(), which take the same
    // non-recursive mutex, and a slow one does not hold up other requests.
    return handler(request);
}

bool ScriptedServer::pause(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // The wait returns the predicate's value, so running out of time gives true here and a stop
    // gives false.
    return !stopped_.wait_for(lock, wait, [this] { return loop_.stopping().load(); });
}

AcceptLoop::Close ScriptedServer::serve(int fd) {
    using Close = AcceptLoop::Close;
    // Outlives the single request: bytes read past the end of one are the start of the next.
    std::string buffer;
    // A TLS client hello gets no answer from a plain-text server: close at once.
    char first = 0;
    if (::recv(fd, &first, 1, MSG_PEEK) == 1 && first == 0x16) return Close::Reset;
    for (std::size_t served = 0;; ++served) {
        const auto raw = socket::read_head(fd, buffer);
        const auto head = raw ? socket::parse_head(*raw) : std::nullopt;
        if (!head) break;
        CapturedRequest request;
        request.earlier_on_connection = served;
        request.method = head->method;
        request.target = head->target;
        const auto q = head->target.find('?');
        // Without a "?" `q` is npos and the whole target is the path; "/v1/items?page=2" splits
        // into "/v1/items" and "page=2".
        request.path = head->target.substr(0, q);
        if (q != std::string::npos) request.query = head->target.substr(q + 1);
        request.headers = head->headers;
        request.received = std::chrono::steady_clock::now();
        if (head->header("upgrade")) {
            Takeover takeover;
            {
                std::lock_guard lock(mutex_);
                if (const auto it = takeovers_.find(request.path); it != takeovers_.end()) takeover = it->second;
            }
            // The head and the bytes behind it have left the socket, so they are handed over as
            // text. Without a takeover the request is answered like any other.
            if (takeover) return takeover(fd, *raw + buffer);
        }
        if (const auto te = head->header("transfer-encoding"); te && socket::iequals(*te, "chunked")) {
            const auto body = socket::read_chunked(fd, buffer);
            if (!body) break;
            request.body = *body;
        } else if (const auto length = head->header("content-length")) {
            const std::size_t n = std::stoul(*length);
            if (!socket::read_exact(fd, buffer, n)) break;
            request.body = buffer.substr(0, n);
            buffer.erase(0, n);
        }

        // The request is on record and the script has moved on before any delay or fault, so a
        // test can see it while its answer is still held back.
        const Reply reply = ranged(reply_for(request), request);
        if (reply.delay.count() > 0 && !pause(reply.delay)) break;
        if (reply.fault == Reply::Fault::Reset) return Close::Reset;
        const auto connection = head->header("connection");
        const bool keep = !(connection && socket::iequals(*connection, "close"));
        std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.code,
                                      wrenfold::net::reason_phrase(reply.code).value_or("Unknown"));
        bool has_length = false;
        for (const auto& [n, v] : reply.headers) {
            // A Content-Length in the script is sent as it stands and no other is added, so it may
            // differ from the body's size.
            has_length = has_length || socket::iequals(n, "content-length");
            out += fmt::format("{}: {}\r\n", n, v);
        }
        const bool bodiless =
            reply.code == 204 || reply.code == 304 || (reply.code >= 100 && reply.code < 200);
        const bool endless = reply.fault == Reply::Fault::Endless;
        const bool chunked = reply.chunked && !bodiless && request.method != "HEAD";
        const auto framed = [chunked](std::string_view data) { return chunked ? chunk(data) : std::string(data); };
        if (chunked)
            out += "Transfer-Encoding: chunked\r\n";
        else if (!has_length && !bodiless && !endless)
            out += fmt::format("Content-Length: {}\r\n", reply.body.size());
        if (!keep || endless) out += "Connection: close\r\n";
        out += "\r\n";
        const bool send_body = request.method != "HEAD" && !bodiless;
        if (!send_body) {
            if (!socket::send_all(fd, out)) break;
        } else if (reply.fault == Reply::Fault::ResetBody || reply.fault == Reply::Fault::StallBody) {
            // Without chunks the head still announces the full body: with 1000 bytes and
            // fault_after 400, the client is told 1000 and gets 400. With chunks the count is of
            // body bytes before framing, and no last chunk follows.
            out += framed(std::string_view(reply.body).substr(0, reply.fault_after));
            const bool sent = socket::send_all(fd, out);
            // Counted once the bytes are handed to the socket and before the wait, so a test that
            // sees the count knows nothing more will come.
            if (sent && reply.fault == Reply::Fault::StallBody) ++stalls_;
            if (reply.fault == Reply::Fault::StallBody && socket::wait_for_hangup(fd, loop_.stopping()))
                ++hangups_;
            return reply.fault == Reply::Fault::ResetBody ? Close::Reset : Close::Orderly;
        } else if (endless) {
            if (!socket::send_all(fd, out)) break;
            const std::string block = framed(reply.body);
            while (send_unless_stopped(fd, block, loop_.stopping())) {
            }
            // The loop also ends when the server stops; that is no hangup.
            if (!loop_.stopping().load()) ++hangups_;
            return Close::Orderly;
        } else if (reply.piece > 0) {
            if (!socket::send_all(fd, out)) break;
            bool ok = true;
            for (std::size_t at = 0; ok && at < reply.body.size(); at += reply.piece) {
                // The pause comes before each piece, the first included, and fails when the server
                // stops. The last piece may be short: 10 bytes in pieces of 4 go as 4, 4 and 2.
                ok = pause(reply.piece_delay) &&
                     socket::send_all(fd, framed(std::string_view(reply.body).substr(at, reply.piece)));
            }
            if (!ok || (chunked && !socket::send_all(fd, kLastChunk))) break;
        } else {
            out += framed(reply.body);
            if (chunked) out += kLastChunk;
            if (!socket::send_all(fd, out)) break;
        }
        if (!keep) break;
    }
    return Close::Orderly;
}

}  // namespace wrenfold::testing::http
