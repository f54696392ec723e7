#pragma once

// The HTTP client: libcurl transfers driven by one thread, awaited from
// coroutines. A Client is an immutable configuration (proxy, connect time-out,
// redirect policy) over the one process-wide connection pool; copies are cheap
// and share connections with every other client.
//
// Limits: a body read whole (Client::send, BodyStream::read_all) takes at most
// kDefaultBodyLimit (32 MiB) unless the caller asks for more; a longer answer,
// or one announced longer, ends its transfer at once with a read error ("the
// answer of <url> is larger than <limit>"). Memory is reserved ahead for at
// most that limit. A streamed body holds about a megabyte while unread.
//
// A transfer that moves fewer than LowSpeed::bytes_per_second for
// LowSpeed::window (from the request on, uploads counted; a streamed body
// paused because nobody reads it is not judged) ends with a net::Error whose
// too_slow() is true: by default under 100 bytes a second for 60 seconds, so
// a server that trickles a byte now and then cannot hold a download open.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/net/error.hpp"
#include "platform/net/proxy.hpp"
#include "platform/net/url.hpp"

namespace wrenfold::net {

template <class T>
using awaitable = boost::asio::awaitable<T>;

struct Header {
    std::string name;
    std::string value;
    // Dropped on a redirect to another origin or from https to http.
    bool sensitive = false;
};

// Response headers in arrival order; names compare case-insensitively.
class Headers {
  public:
    void add(std::string name, std::string value) {
        entries_.emplace_back(std::move(name), std::move(value));
    }
    std::optional<std::string_view> get(std::string_view name) const;
    std::vector<std::string_view> get_all(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

  private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// A multipart/form-data body; the boundary and encoding are libcurl's.
struct MultipartForm {
    struct Part {
        std::string name;
        std::string data;
        std::optional<std::string> file_name;
        std::optional<std::string> content_type;
    };
    std::vector<Part> parts;

    MultipartForm text(std::string name, std::string value) &&;
    MultipartForm file(std::string name, std::string data, std::string file_name,
                       std::optional<std::string> content_type = std::nullopt) &&;
};

// The most body bytes a whole read takes by default: web API answers are
// documents of a few MiB at most.
inline constexpr std::uint64_t kDefaultBodyLimit = std::uint64_t{32} << 20;

struct Request {
    std::string method = "GET";  // any method token
    std::string url;
    std::vector<Header> headers;  // sent in order, repeated names included
    // Bytes carry their Content-Type in `headers`; without one none is sent.
    std::variant<std::monostate, std::string, MultipartForm> body;
    // The most body bytes Client::send takes of each answer, redirects included.
    std::uint64_t body_limit = kDefaultBodyLimit;
    // How long the head of each hop may take, counted from the moment the
    // transfer thread starts that hop (its slot, not the caller's list or
    // batch); a late head ends the request with a net::Error whose
    // timed_out() is true. Kept by the transfer thread: waiting on it costs
    // no timer of the caller's.
    std::optional<std::chrono::nanoseconds> head_within;
    // A body read whole (send) or streamed (open) from which nothing has
    // come for this long, counted from its head or its last piece, ends with
    // a net::Error (Phase::Read) whose timed_out() is true. A streamed body
    // paused because nobody reads it is not judged.
    std::optional<std::chrono::nanoseconds> silence;
};

struct Response {
    std::uint16_t status = 0;
    Headers headers;
    std::string body;  // bytes
    std::string url;   // after redirects
};

namespace detail {
class Transfer;
}

// The body of a streamed response, read in pieces. While nobody reads, at
// most about a megabyte is buffered and the transfer is paused. Dropping the
// stream before its end abandons the transfer.
class BodyStream {
  public:
    BodyStream() = default;
    explicit BodyStream(std::shared_ptr<detail::Transfer> transfer);
    BodyStream(BodyStream&&) noexcept;
    BodyStream& operator=(BodyStream&&) noexcept;
    ~BodyStream();

    // The next piece; empty at the end. Throws net::Error (Phase::Read).
    awaitable<std::string> next();
    // The rest of the body, at most `limit` bytes of it: a longer body ends
    // the transfer and throws net::Error (Phase::Read).
    awaitable<std::string> read_all(std::uint64_t limit = kDefaultBodyLimit);
    // Ends the transfer; a read under way completes with
    // operation_aborted. Any thread may call it while another awaits.
    void cancel();

  private:
    std::shared_ptr<detail::Transfer> transfer_;
};

struct StreamedResponse {
    std::uint16_t status = 0;
    Headers headers;
    std::string url;
    BodyStream body;

    // Content-Length as announced, if any.
    std::optional<std::uint64_t> content_length() const;
};

// The slowest a transfer may be for long (libcurl's low-speed limit). The
// floor is far under any working link, even one shared by many downloads at
// once; the window outlasts a moment of congestion.
struct LowSpeed {
    std::uint32_t bytes_per_second = 100;
    std::chrono::seconds window{60};  // whole seconds, at least one
};

enum class RedirectPolicy {
    Follow,  // at most 10 hops, http and https only
    None,    // a 3xx answer is returned as it is
};

struct ClientConfig {
    std::optional<std::chrono::milliseconds> connect_timeout;
    RedirectPolicy redirects = RedirectPolicy::Follow;
    // A configured proxy for every request; without one, the environment's.
    std::optional<Proxy> proxy;
    EnvironmentProxies environment;
    std::optional<std::filesystem::path> ca_file;  // trusted roots in place of the system's
    // None: a transfer may be as slow as it likes.
    std::optional<LowSpeed> low_speed = LowSpeed{};
};

class Client;

class ClientBuilder {
  public:
    ClientBuilder connect_timeout(std::chrono::milliseconds timeout) &&;
    ClientBuilder redirect(RedirectPolicy policy) &&;
    ClientBuilder proxy(Proxy proxy) &&;
    ClientBuilder ca_file(std::filesystem::path file) &&;
    ClientBuilder low_speed(std::optional<LowSpeed> floor) &&;

    const ClientConfig& config() const { return config_; }

    // Reads the environment's proxies when no proxy is configured. Throws
    // net::Error when a CA file cannot be read.
    Client build() &&;

  private:
    ClientConfig config_;
};

class Client {
  public:
    // All library defaults: the environment's proxies, no connect time-out,
    // the default low-speed floor.
    Client();

    // Sends the request and reads the whole body, following redirects by the
    // client's policy. Throws net::Error; abandoning the awaiting coroutine
    // (its cancellation slot) abandons the transfer.
    awaitable<Response> send(Request request) const;

    // Sends the request and returns once the head of the final response has
    // arrived; the body is read from the stream.
    awaitable<StreamedResponse> open(Request request) const;

    // The proxy a request to `url` goes through, or none (for connections
    // the client does not make itself, such as WebSockets).
    const Proxy* proxy_for(const Url& url) const;

    const ClientConfig& config() const { return *config_; }

  private:
    friend class ClientBuilder;
    explicit Client(std::shared_ptr<const ClientConfig> config) : config_(std::move(config)) {}

    std::shared_ptr<const ClientConfig> config_;
};

}  // namespace wrenfold::net
