#pragma once

// A scripted WebSocket server on a loopback address, plain (ws://) or over
// TLS (wss://, with a certificate from a TestCa made at run time). It records
// every upgrade request and every message it receives, and the test pushes
// messages, closes or drops the connection from its own thread.
//
//   WsServer server;
//   ... connect to server.url("/api/v1/connect") ...
//   ASSERT_TRUE(server.wait_for_received(1));
//   EXPECT_EQ(server.received()[0].data, R"({"type":"hello"})");
//   server.send_text("update");
//   server.close(4403);
//
// Upgrades are answered by script: queued answers first (answer_next), then
// the standing answer (accept unless answer() changed it). Pushes go to the
// latest accepted connection that is still open.
//
// It can also serve the upgrades of a ScriptedServer path (attach), so that one
// origin answers plain requests and the WebSocket.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/websocket/client.hpp"
#include "support/http/accept_loop.hpp"
#include "support/http/scripted_server.hpp"
#include "support/websocket/test_ca.hpp"

namespace boost::asio {
class io_context;
}

namespace wrenfold::testing::websocket {

using wrenfold::websocket::MessageKind;

// A generous bound for waits on the client, not a measure of speed.
inline constexpr std::chrono::milliseconds kWait{30'000};

struct Answer {
    enum class Kind {
        Accept,
        Refuse,  // an HTTP answer with `status` instead of the upgrade
        Silent,  // no answer at all until the client leaves
        Drop,    // the TCP connection is reset without an answer
    };
    Kind kind = Kind::Accept;
    std::uint16_t status = 0;

    static Answer accept() { return {}; }
    static Answer refuse(std::uint16_t status) { return {Kind::Refuse, status}; }
    static Answer silent() { return {Kind::Silent, 0}; }
    static Answer drop() { return {Kind::Drop, 0}; }
};

// A message from a client: text, binary, pong (to the server's ping) or close.
struct Received {
    MessageKind kind = MessageKind::Text;
    std::string data;             // for Close: the reason
    std::uint16_t close_code = 0;  // for Close
    std::size_t connection = 0;    // 1 for the first accepted connection
};

class WsServer {
  public:
    enum class Tls { Off, On };

    // Listens on 127.0.0.1 and a free port; with TLS, on a certificate of `ca`
    // (one of its own when none is given).
    explicit WsServer(Tls tls = Tls::Off, std::shared_ptr<const TestCa> ca = nullptr);
    // Serves the upgrades that `http` receives for `path` (plain only): REST
    // and WebSocket on one origin. Destroy `http` (or stop it) before this.
    WsServer(http::ScriptedServer& http, std::string path);
    ~WsServer();
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:PORT" + target; with TLS "wss://localhost:PORT" + target.
    std::string url(std::string_view target = "/") const;
    // The CA that signed the server's certificate (TLS only).
    const std::filesystem::path& ca_file() const { return ca_->ca_file(); }

    void answer(Answer standing);
    void answer_next(std::vector<Answer> queued);

    // Every upgrade request, answered or not, in arrival order.
    std::vector<http::CapturedRequest> upgrades() const;
    std::vector<Received> received() const;
    std::size_t accepted() const;
    // Accepted connections that have ended.
    std::size_t ended() const;

    bool wait_for_upgrades(std::size_t n, std::chrono::milliseconds timeout = kWait) const;
    bool wait_for_received(std::size_t n, std::chrono::milliseconds timeout = kWait) const;
    bool wait_for_accepted(std::size_t n, std::chrono::milliseconds timeout = kWait) const;
    bool wait_for_ended(std::size_t n, std::chrono::milliseconds timeout = kWait) const;

    // To the latest open connection; false when there is none.
    bool send_text(std::string text);
    bool send_binary(std::string bytes);
    bool ping(std::string payload = {});
    bool close(std::uint16_t code, std::string reason = {});
    // Resets the TCP connection without a close frame.
    bool drop();

  private:
    struct Connection;
    struct Push;

    http::AcceptLoop::Close serve(int fd, std::string already_read);
    template <class Stream>
    http::AcceptLoop::Close session(int fd, Stream& stream, std::string already_read, boost::asio::io_context& io);
    Answer next_answer();
    bool push(Push p);
    bool wait(std::chrono::milliseconds timeout, const std::function<bool()>& done) const;

    std::shared_ptr<const TestCa> ca_;
    std::shared_ptr<void> tls_context_;  // asio::ssl::context, kept out of this header
    http::ScriptedServer* http_ = nullptr;
    std::string http_path_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Answer standing_;
    std::deque<Answer> queued_;
    std::vector<http::CapturedRequest> upgrades_;
    std::vector<Received> received_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::size_t ended_ = 0;
    std::size_t active_ = 0;  // sessions running
    bool stopping_ = false;
    std::unique_ptr<http::AcceptLoop> loop_;  // last: it serves once everything above exists
};

}  // namespace wrenfold::testing::websocket
