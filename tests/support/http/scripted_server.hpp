#pragma once

// A scripted HTTP/1.1 server on a loopback address. Each path answers with
// its script of replies in order (the last one repeats) and every request is
// recorded, so a test can check what the client sent.
//
//   ScriptedServer server;
//   server.route("/v1/items", {Reply::status(503), Reply::json(R"({"id":1})")});
//   ... fetch server.url("/v1/items?page=2") ...
//   EXPECT_EQ(server.requests("/v1/items").size(), 2u);

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http/accept_loop.hpp"

namespace wrenfold::testing::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct CapturedRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;
    std::string query;  // after "?", still encoded
    HeaderList headers;
    std::string body;
    std::chrono::steady_clock::time_point received;
    std::size_t earlier_on_connection = 0;  // requests its connection carried before it

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> headers_named(std::string_view name) const;
};

struct Reply {
    std::uint16_t code = 200;
    HeaderList headers;
    std::string body;
    std::chrono::milliseconds delay{0};  // before the head

    enum class Fault {
        None,
        Reset,      // no answer: the connection is reset
        ResetBody,  // head and `fault_after` body bytes, then a reset
        StallBody,  // head and `fault_after` body bytes, then silence until the client leaves
        Endless,    // head, then `body` again and again until the client leaves
    };
    Fault fault = Fault::None;
    std::size_t fault_after = 0;
    std::size_t piece = 0;                     // a slow body: pieces of this size...
    std::chrono::milliseconds piece_delay{0};  // ...with this pause before each
    bool chunked = false;                      // Transfer-Encoding: chunked, no Content-Length
    bool ranges = false;                       // see offer_ranges()

    static Reply status(std::uint16_t code, std::string body = {});
    static Reply text(std::string body, std::uint16_t code = 200);
    static Reply json(std::string body, std::uint16_t code = 200);
    static Reply redirect(std::uint16_t code, std::string location);
    static Reply reset();

    Reply header(std::string name, std::string value) &&;
    Reply after(std::chrono::milliseconds wait) &&;
    Reply reset_after(std::size_t body_bytes) &&;
    Reply stall_after(std::size_t body_bytes) &&;
    Reply slowly(std::size_t piece_size, std::chrono::milliseconds pause) &&;
    // "Accept-Ranges: bytes", and a request with "Range: bytes=N-" is
    // answered 206 with the body from byte N (a fault then counts in that
    // part) when its If-Range, if any, is this reply's ETag or Last-Modified;
    // else the whole body as usual.
    Reply offer_ranges() &&;
    // A body without end (no Content-Length unless one is given).
    Reply endless() &&;
    // The body in chunks (each block of an endless body, each piece of a slow
    // one, the bytes before a stall or reset, else the whole body as one).
    Reply in_chunks() &&;
};

class ScriptedServer {
  public:
    using Handler = std::function<Reply(const CapturedRequest&)>;

    // Listens on `address` (any of 127.0.0.0/8) and a free port. A small
    // `backlog` plays a server with a short accept queue (listen(5) is
    // common): connections beyond it are dropped by the kernel and their
    // client tries again a second later.
    explicit ScriptedServer(std::string address = "127.0.0.1", int backlog = 128);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    const std::string& address() const { return loop_.address(); }
    std::uint16_t port() const { return loop_.port(); }
    std::string origin() const;                      // "http://127.0.0.1:PORT"
    std::string url(std::string_view target) const;  // origin() + target

    // Requests for `path` (any query) get the replies in order, the last one repeating.
    ScriptedServer& route(std::string path, std::vector<Reply> replies);
    ScriptedServer& route(std::string path, Reply reply);
    ScriptedServer& handle(std::string path, Handler handler);

    // Hands a connection whose request for `path` asks for an upgrade (it has
    // an Upgrade header) to `takeover`, with the bytes read so far, the
    // request head first; such requests are not recorded here.
    using Takeover = std::function<AcceptLoop::Close(int fd, std::string already_read)>;
    ScriptedServer& take_over(std::string path, Takeover takeover);

    std::vector<CapturedRequest> requests() const;
    std::vector<CapturedRequest> requests(std::string_view path) const;
    std::size_t connections() const { return loop_.connections(); }
    bool idle() const { return loop_.idle(); }
    // Stalled and endless answers whose client went away.
    std::size_t hangups() const { return hangups_.load(); }
    // Stalled answers that have sent all they will send: a test waits for
    // this before it cuts the client off in the middle of the file.
    std::size_t stalls() const { return stalls_.load(); }

  private:
    struct Route {
        std::vector<Reply> replies;
        std::size_t next = 0;
        Handler handler;
    };

    AcceptLoop::Close serve(int fd);
    Reply reply_for(const CapturedRequest& request);
    bool pause(std::chrono::milliseconds wait);  // false when the server stops

    std::atomic<std::size_t> hangups_{0};
    std::atomic<std::size_t> stalls_{0};

    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    std::map<std::string, Route> routes_;
    std::map<std::string, Takeover> takeovers_;
    std::vector<CapturedRequest> requests_;
    AcceptLoop loop_;  // last: it starts serving once everything above exists
};

}  // namespace wrenfold::testing::http
