#pragma once

// A WebSocket client: ws and wss, through the shared HTTP client's proxy
// settings. The transport library stays out of this header.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "platform/net/client.hpp"

namespace wrenfold::websocket {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// A failed connect, read or write. The text names what failed ("connect to
// relay.example:443 timed out after 30 s", "upgrade refused with status 401").
class Error : public wrenfold::Error {
  public:
    enum class Kind {
        Connect,    // name resolution, TCP, proxy, TLS or the upgrade itself
        TimedOut,   // the connect time-out ran out
        Refused,    // the server answered the upgrade with a non-101 status
        Closed,     // used after the connection ended
        Transport,  // the connection broke while reading or writing
    };

    Error(Kind kind, std::string message, std::uint16_t status = 0)
        : wrenfold::Error(std::move(message), class_of(kind, status)), kind_(kind), status_(status) {}

    Kind kind() const { return kind_; }
    // The HTTP status of a refused upgrade, else 0.
    std::uint16_t status() const { return status_; }

  private:
    static ErrorClass class_of(Kind kind, std::uint16_t status) {
        if (kind == Kind::TimedOut) return {ErrorKind::Timeout, 0};
        if (kind == Kind::Refused && status >= 400) return {ErrorKind::Http, status};
        return {ErrorKind::Refused, 0};
    }

    Kind kind_;
    std::uint16_t status_;
};

enum class MessageKind { Text, Binary, Ping, Pong, Close };

struct Message {
    MessageKind kind = MessageKind::Text;
    // The payload; for Close the reason text.
    std::string data;
    // For Close: the peer's code, 1005 when it sent none.
    std::uint16_t close_code = 1005;
};

struct ConnectOptions {
    std::string url;  // ws:// or wss://
    // Extra upgrade request headers; sensitive ones are never logged.
    std::vector<net::Header> headers;
    // Without one, the client's connect time-out, else 30 s.
    std::optional<std::chrono::milliseconds> connect_timeout;
};

// One open connection. Safe to use from any task of the process runtime:
// one read and any number of sends may be outstanding at once; sends go out
// whole and in the order they were made. Pings from the server are answered
// by the client (and still reported by read). Dropping the connection
// closes the socket without a close handshake.
class Connection {
  public:
    // Connects to `options.url` with the proxy, trusted roots and connect
    // time-out of `client` (HTTP CONNECT with basic authentication for an
    // http or https proxy, the SOCKS handshakes for socks4/4a/5/5h, direct
    // for a host on the no-proxy list). wss checks the server's certificate
    // and host name and sends SNI. Throws Error.
    static awaitable<Connection> connect(const net::Client& client, ConnectOptions options);

    // No connection: reads and sends throw Error (Closed). Also what a
    // connection is after a move.
    Connection();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // The next message of any kind. After a Close message has been returned,
    // or once the connection has ended cleanly, returns nullopt. Throws
    // Error (Transport) when the connection breaks.
    awaitable<std::optional<Message>> read();

    // Every message already read ahead, in order, waiting for the first one
    // when there is none: one hand-off for many messages. A batch ends with
    // a Close message when there is one. An empty batch is the end, as
    // nullopt is for read(); a break after queued messages is thrown by the
    // call after the one that returns them. Counts as the outstanding read.
    awaitable<std::vector<Message>> read_batch();

    awaitable<void> send_text(std::string text);
    awaitable<void> send_binary(std::string bytes);
    awaitable<void> ping(std::string payload = {});
    // Sends a close frame with `code` and `reason` and waits (briefly) for
    // the server's; closing twice is a no-op.
    awaitable<void> close(std::uint16_t code = 1000, std::string reason = {});

    // Closes the socket at once without a close handshake, as dropping the
    // connection does: an outstanding read returns the end, later sends
    // throw Error (Closed). Safe while other calls are outstanding.
    void abort();

    // Whether the connection is still open for sends.
    bool is_open() const;

    // Whether a read waits for a message now; lets a test act on a waiting read.
    bool read_waiting() const;

    class Impl;

  private:
    explicit Connection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace wrenfold::websocket
