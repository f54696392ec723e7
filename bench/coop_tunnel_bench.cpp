// The host tunnel's throughput: 4 players × 256 MiB from loopback "players"
// through the whole path (a relay's player port, its Yamux server role over a
// Beast WebSocket server, our WebSocket client, WsByteStream, our Yamux client
// role and the tunnel's own per-stream relay to the LAN world) to a sink
// listener, next to the same bytes over one plain loopback TCP connection,
// through the same hops with blocking sockets and threads (what the path's
// shape costs here without its machinery), and through the Node relay fake
// (tests/support/node/relay.mjs) instead of the in-process relay. The sink
// checks the count and every byte against the pattern the players send, so
// a broken path cannot pass for a fast one.
// The goal is the whole path at >= 0.3x plain TCP; peak memory is printed.
//
// The process is held to 3 processors (--cpus; 0 leaves it alone): the
// machine is shared, and the Node relay inherits the same set.
//
//   wrenfold_coop_tunnel_bench [--streams N] [--mib M] [--cpus C] [--relay-frame-kib K] [--no-node] [--quick]
//
// --relay-frame-kib sets the Data frame size of the in-process relay (16 KiB
// as ours by default; the Node relay's Yamux sends up to 64 KiB).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "config/origins.hpp"
#include "coop/tunnel.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/yamux/session.hpp"
#include "support/coop/node_relay.hpp"
#include "peers.hpp"
#include "timing.hpp"

namespace asio = boost::asio;
namespace bws = boost::beast::websocket;
namespace tunnel = wrenfold::coop::tunnel;
namespace yamux = wrenfold::yamux;
namespace runtime = wrenfold::runtime;
using asio::ip::tcp;
using wrenfold::bench::Clock;
using wrenfold::bench::seconds_since;

template <class T>
using awaitable = asio::awaitable<T>;

namespace {

constexpr const char* kSession = "benchtunnel01";
constexpr const char* kToken = "HOSTTOKEN-bench";
constexpr std::size_t kChunk = 64 * 1024;
// A prime period: no frame, message or copy size lines up with it, so a
// dropped, doubled or misplaced piece shows at the sink.
constexpr std::size_t kPeriod = 65521;
// A broken path ends the run instead of hanging it.
constexpr auto kBound = std::chrono::minutes(10);
// The in-process relay's Yamux data frames (--relay-frame-kib); ours by default.
std::size_t g_relay_frame = yamux::Config{}.max_frame_data;

// The player's bytes: kPeriod pseudo-random bytes repeated, with a chunk's
// overhang so that any offset has a contiguous chunk.
const std::vector<char>& pattern() {
    static const std::vector<char> bytes = [] {
        std::vector<char> b(kPeriod + kChunk);
        std::uint64_t x = 0x9e3779b97f4a7c15ull;
        for (std::size_t i = 0; i < kPeriod; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b[i] = static_cast<char>(x >> 56);
        }
        for (std::size_t i = kPeriod; i < b.size(); ++i) b[i] = b[i - kPeriod];
        return b;
    }();
    return bytes;
}

const char* pattern_at(std::uint64_t offset) {
    return pattern().data() + offset % kPeriod;
}

// Peak resident memory of the process in KiB (VmHWM).
std::uint64_t peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

// Starts the peak over (Linux's clear_refs 5); false where that is refused.
bool reset_peak() {
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";
    return static_cast<bool>(refs.flush());
}

// ---- the LAN world: a sink that checks what arrives ------------------------------

struct SinkState {
    explicit SinkState(std::uint64_t expected) : acceptor(runtime::executor(), {asio::ip::address_v4::loopback(), 0}),
                                                 expected_each(expected) {}
    tcp::acceptor acceptor;
    const std::uint64_t expected_each;
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<int> intact{0};
    std::atomic<int> broken{0};
    std::atomic<Clock::rep> last_end{0};  // when the latest connection ended

    int ended() const { return intact.load() + broken.load(); }
    double seconds_since(Clock::time_point start) const {
        return std::chrono::duration<double>(Clock::time_point(Clock::duration(last_end.load())) - start).count();
    }
};

// Reads one connection to its end, comparing every byte with the pattern,
// then half-closes so that the sender sees the end.
awaitable<void> sink_connection(std::shared_ptr<SinkState> state, tcp::socket socket) {
    std::vector<char> buf(kChunk);
    std::uint64_t at = 0;
    bool same = true;
    for (;;) {
        const auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec != asio::error::eof) same = false;
            break;
        }
        if (same && std::memcmp(buf.data(), pattern_at(at), n) != 0) same = false;
        at += n;
    }
    state->bytes += at;
    state->last_end = Clock::now().time_since_epoch().count();
    ++(same && at == state->expected_each ? state->intact : state->broken);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> sink_accept_loop(std::shared_ptr<SinkState> state) {
    for (;;) {
        auto socket = co_await state->acceptor.async_accept(asio::use_awaitable);
        runtime::spawn(sink_connection(state, std::move(socket))).detach();
    }
}

class Sink {
  public:
    explicit Sink(std::uint64_t expected_each)
        : state_(std::make_shared<SinkState>(expected_each)), loop_(runtime::spawn(sink_accept_loop(state_))) {}
    std::uint16_t port() const { return state_->acceptor.local_endpoint().port(); }
    const SinkState& tally() const { return *state_; }

  private:
    std::shared_ptr<SinkState> state_;
    runtime::Task<void> loop_;
};

// ---- the players --------------------------------------------------------------------

// Sends `bytes` of the pattern, half-closes and waits for the far end to
// close too; true when nothing came back.
awaitable<bool> player(std::uint16_t port, std::uint64_t bytes) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    for (std::uint64_t at = 0; at < bytes;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes - at));
        co_await asio::async_write(socket, asio::buffer(pattern_at(at), n), asio::use_awaitable);
        at += n;
    }
    socket.shutdown(tcp::socket::shutdown_send);
    char c;
    const auto [ec, n] = co_await socket.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    co_return ec == asio::error::eof && n == 0;
}

struct Outcome {
    double seconds = 0;
    std::uint64_t bytes = 0;
    std::optional<std::string> failure;

    double mb_per_s() const { return static_cast<double>(bytes) / 1e6 / seconds; }
};

// `players` players of `bytes_each` bytes to `port` at once, all landing in `sink`.
Outcome drive(std::uint16_t port, int players, std::uint64_t bytes_each, const Sink& sink) {
    std::vector<runtime::Task<bool>> running;
    const auto start = Clock::now();
    for (int i = 0; i < players; ++i) running.push_back(runtime::spawn(runtime::with_timeout(player(port, bytes_each), kBound)));
    Outcome out;
    int clean = 0;
    for (auto& p : running) {
        try {
            clean += p.wait() ? 1 : 0;
        } catch (const std::exception& e) {
            out.failure = fmt::format("a player failed: {}", e.what());
        }
    }
    out.seconds = seconds_since(start);
    const auto& tally = sink.tally();
    // A relay may close a player before the last bytes reached the sink: the
    // run ends when the sink has seen every connection end.
    for (int i = 0; i < 6000 && tally.ended() < players; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (tally.ended() == players) out.seconds = std::max(out.seconds, tally.seconds_since(start));
    out.bytes = tally.bytes.load();
    if (!out.failure && (tally.intact.load() != players || tally.broken.load() != 0 || clean != players))
        out.failure = fmt::format("the sink got {} intact and {} broken connections of {} ({} bytes), {} players ended cleanly",
                                  tally.intact.load(), tally.broken.load(), players, out.bytes, clean);
    return out;
}

// ---- the relay in-process: Beast WebSocket server + our Yamux server role ---------------

// The relay's side of the tunnel WebSocket as the Yamux session's byte stream:
// bytes arrive in binary messages, every frame leaves as one.
class ServerWsTransport final : public yamux::Transport {
  public:
    explicit ServerWsTransport(bws::stream<tcp::socket> ws) : ws_(std::move(ws)) {
        ws_.binary(true);
        // Beast splits messages into 4 KiB frames by default: a relay sends each whole.
        ws_.auto_fragment(false);
    }

    awaitable<std::size_t> read_some(std::span<char> buffer) override {
        for (;;) {
            const auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                              asio::as_tuple(asio::use_awaitable));
            if (ec == bws::error::closed || ec == asio::error::eof) co_return 0;
            if (ec) throw boost::system::system_error(ec);
            if (n > 0) co_return n;  // 0: the end of an empty message
        }
    }

    awaitable<void> write(std::string bytes) override {
        co_await ws_.async_write(asio::buffer(bytes), asio::use_awaitable);
    }

    void close() override {
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(ws_).close(ignored);
    }

  private:
    bws::stream<tcp::socket> ws_;
};

struct AuthCheck {
    std::string host_token;
    std::string session_id;
    std::string type;

    static constexpr std::string_view json_name = "AuthCheck";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using wrenfold::json::field;
        return std::tuple{field<&AuthCheck::host_token>("host_token").required(),
                          field<&AuthCheck::session_id>("session_id").required(),
                          field<&AuthCheck::type>("type").required()};
    }
};

struct RelayState {
    RelayState()
        : control(runtime::executor(), {asio::ip::address_v4::loopback(), 0}),
          players(runtime::executor(), {asio::ip::address_v4::loopback(), 0}) {}
    tcp::acceptor control;
    tcp::acceptor players;
    std::mutex mutex;
    std::condition_variable up_changed;
    std::shared_ptr<yamux::Session> session;  // once the host is authenticated
    std::string failure;
};

// Accepts the host's WebSocket, checks its auth message, answers "auth_ok"
// and runs the Yamux server role over it.
awaitable<void> relay_control(std::shared_ptr<RelayState> state) {
    auto socket = co_await state->control.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    bws::stream<tcp::socket> ws(std::move(socket));
    co_await ws.async_accept(asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    const std::string text = boost::beast::buffers_to_string(buffer.data());
    const auto auth = wrenfold::json::from_text<AuthCheck>(text);
    if (auth.type != "auth" || auth.host_token != kToken || auth.session_id != kSession) {
        std::lock_guard lock(state->mutex);
        state->failure = "the host's auth message was wrong: " + text;
        state->up_changed.notify_all();
        co_return;
    }
    ws.text(true);
    std::string ok = R"({"type":"auth_ok"})";
    co_await ws.async_write(asio::buffer(ok), asio::use_awaitable);
    yamux::Config relay_config;
    relay_config.max_frame_data = g_relay_frame;
    auto session = std::make_shared<yamux::Session>(std::make_unique<ServerWsTransport>(std::move(ws)),
                                                    yamux::Role::Server, relay_config);
    std::lock_guard lock(state->mutex);
    state->session = std::move(session);
    state->up_changed.notify_all();
}

awaitable<void> player_to_stream(tcp::socket& player, yamux::Stream& stream) {
    std::vector<char> buf(kChunk);
    for (;;) {
        const auto [ec, n] = co_await player.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) break;
        if (ec) throw boost::system::system_error(ec);
        co_await stream.write_all(std::span<const char>(buf.data(), n));
    }
    co_await stream.close_write();
}

awaitable<void> stream_to_player(yamux::Stream& stream, tcp::socket& player) {
    std::vector<char> buf(kChunk);
    for (;;) {
        const auto n = co_await stream.read_some(buf);
        if (n == 0) break;
        co_await asio::async_write(player, asio::buffer(buf.data(), n), asio::use_awaitable);
    }
    boost::system::error_code ignored;
    player.shutdown(tcp::socket::shutdown_send, ignored);
}

// One player: a stream with the length-prefixed preamble, then piped both ways.
awaitable<void> relay_player(std::shared_ptr<yamux::Session> session, tcp::socket player) {
    player.set_option(tcp::no_delay(true));
    auto stream = co_await session->open();
    const std::string json = R"({"peer_ip":"127.0.0.1"})";
    std::string head{'\0', '\0', '\0', static_cast<char>(json.size())};
    head += json;
    co_await stream.write_all(head);
    using namespace asio::experimental::awaitable_operators;
    co_await (player_to_stream(player, stream) && stream_to_player(stream, player));
}

awaitable<void> relay_players(std::shared_ptr<RelayState> state) {
    for (;;) {
        auto socket = co_await state->players.async_accept(asio::use_awaitable);
        std::shared_ptr<yamux::Session> session;
        {
            std::lock_guard lock(state->mutex);
            session = state->session;
        }
        if (!session) continue;  // no host yet: the player is turned away
        runtime::spawn(relay_player(std::move(session), std::move(socket))).detach();
    }
}

class InProcessRelay {
  public:
    InProcessRelay()
        : state_(std::make_shared<RelayState>()),
          control_(runtime::spawn(relay_control(state_))),
          players_(runtime::spawn(relay_players(state_))) {}

    std::string url() const {
        return fmt::format("ws://127.0.0.1:{}/tunnel/{}", state_->control.local_endpoint().port(), kSession);
    }
    std::uint16_t player_port() const { return state_->players.local_endpoint().port(); }

    // Waits until the host is authenticated; the failure text otherwise.
    std::optional<std::string> wait_for_host() {
        std::unique_lock lock(state_->mutex);
        if (!state_->up_changed.wait_for(lock, std::chrono::seconds(60),
                                         [&] { return state_->session || !state_->failure.empty(); }))
            return "the host did not connect within 60 s";
        if (state_->session) return std::nullopt;
        return state_->failure;
    }

  private:
    std::shared_ptr<RelayState> state_;
    runtime::Task<void> control_;
    runtime::Task<void> players_;
};

// ---- the path's shape without its machinery: blocking threads --------------------------

// What loopback TCP gives for the path's shape without any of its machinery,
// so that the whole path can be judged against what it could be here: the
// relay cuts each player's bytes into 16 KiB frames, each with a 16-byte head
// (the Yamux header and a WebSocket frame header), on one connection to the
// host, whose reader hands each frame's payload to its stream; each stream is
// copied to the sink through an 8 KiB buffer, as the tunnel does. Blocking
// sockets and a thread per job, on the same processors as the rest.
class ThreadedPath {
  public:
    ThreadedPath(int streams, std::uint16_t sink_port) : streams_(streams), sink_port_(sink_port), queues_(streams) {
        listener_ = listen_loopback();
        int ends[2];
        connected_pair(ends);
        relay_end_ = ends[0];
        host_end_ = ends[1];
        threads_.emplace_back([this] { accept_players(); });
        threads_.emplace_back([this] { host_reader(); });
        for (int i = 0; i < streams_; ++i) threads_.emplace_back([this, i] { host_writer(i); });
    }

    ~ThreadedPath() {
        for (auto& t : threads_) t.join();
        for (int fd : {listener_, relay_end_, host_end_}) ::close(fd);
    }

    std::uint16_t player_port() const {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }

  private:
    static constexpr std::size_t kFrame = 16 * 1024;
    static constexpr std::size_t kHead = 16;
    static constexpr std::size_t kCopy = 8 * 1024;
    static constexpr std::size_t kWindow = 256 * 1024;

    struct Queue {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<char> bytes;
        std::size_t read = 0;  // bytes[read..] are waiting
        bool fin = false;
        std::size_t waiting() const { return bytes.size() - read; }
    };

    [[noreturn]] static void fail(const char* what) {
        fmt::print(stderr, "threaded path: {} failed: {}\n", what, std::strerror(errno));
        std::abort();
    }

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }

    static int listen_loopback() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const auto address = loopback(0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
            fail("listen");
        return fd;
    }

    static int dial(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const auto address = loopback(port);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("connect");
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }

    static void connected_pair(int (&ends)[2]) {
        const int listener = listen_loopback();
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        ends[0] = dial(ntohs(address.sin_port));
        ends[1] = ::accept(listener, nullptr, nullptr);
        if (ends[1] < 0) fail("accept");
        ::close(listener);
    }

    static void send_all(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const auto n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) fail("send");
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    void accept_players() {
        std::vector<std::thread> relays;
        for (int i = 0; i < streams_; ++i) {
            const int player = ::accept(listener_, nullptr, nullptr);
            if (player < 0) fail("accept");
            relays.emplace_back([this, i, player] { relay(i, player); });
        }
        for (auto& t : relays) t.join();
    }

    // One player's bytes as frames on the shared connection; an empty frame ends the stream.
    void relay(int stream, int player) {
        std::vector<char> in(kChunk);
        std::vector<char> frame(kHead + kFrame);
        const auto send_frame = [&](std::size_t length) {
            const std::uint32_t head[2] = {static_cast<std::uint32_t>(stream), static_cast<std::uint32_t>(length)};
            std::memcpy(frame.data(), head, sizeof head);
            std::lock_guard lock(send_mutex_);
            send_all(relay_end_, frame.data(), kHead + length);
        };
        for (;;) {
            const auto n = ::recv(player, in.data(), in.size(), 0);
            if (n < 0) fail("recv");
            if (n == 0) break;
            for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += kFrame) {
                const auto length = std::min(kFrame, static_cast<std::size_t>(n) - at);
                std::memcpy(frame.data() + kHead, in.data() + at, length);
                send_frame(length);
            }
        }
        send_frame(0);
        ::shutdown(player, SHUT_WR);
        ::close(player);
    }

    void host_reader() {
        std::vector<char> in(kChunk * 2);
        std::size_t have = 0;
        int ended = 0;
        while (ended < streams_) {
            const auto n = ::recv(host_end_, in.data() + have, in.size() - have, 0);
            if (n <= 0) fail("recv");
            have += static_cast<std::size_t>(n);
            std::size_t at = 0;
            while (have - at >= kHead) {
                std::uint32_t head[2];
                std::memcpy(head, in.data() + at, sizeof head);
                if (have - at < kHead + head[1]) break;
                auto& q = queues_[head[0]];
                {
                    std::unique_lock lock(q.mutex);
                    q.changed.wait(lock, [&] { return q.waiting() + head[1] <= kWindow; });
                    if (q.read > 0) {
                        q.bytes.erase(q.bytes.begin(), q.bytes.begin() + static_cast<std::ptrdiff_t>(q.read));
                        q.read = 0;
                    }
                    if (head[1] == 0) q.fin = true;
                    q.bytes.insert(q.bytes.end(), in.data() + at + kHead, in.data() + at + kHead + head[1]);
                }
                q.changed.notify_all();
                if (head[1] == 0) ++ended;
                at += kHead + head[1];
            }
            std::memmove(in.data(), in.data() + at, have - at);
            have -= at;
        }
    }

    void host_writer(int stream) {
        const int sink = dial(sink_port_);
        auto& q = queues_[stream];
        char copy[kCopy];
        for (;;) {
            std::size_t n = 0;
            {
                std::unique_lock lock(q.mutex);
                q.changed.wait(lock, [&] { return q.waiting() > 0 || q.fin; });
                if (q.waiting() == 0) break;
                n = std::min(kCopy, q.waiting());
                std::memcpy(copy, q.bytes.data() + q.read, n);
                q.read += n;
            }
            q.changed.notify_all();
            send_all(sink, copy, n);
        }
        ::shutdown(sink, SHUT_WR);
        char c;
        while (::recv(sink, &c, 1, 0) > 0) {
        }
        ::close(sink);
    }

    const int streams_;
    const std::uint16_t sink_port_;
    int listener_ = -1;
    int relay_end_ = -1;
    int host_end_ = -1;
    std::mutex send_mutex_;
    std::vector<Queue> queues_;
    std::vector<std::thread> threads_;
};

// ---- the arms ---------------------------------------------------------------------

struct Arm {
    std::string name;
    std::optional<Outcome> outcome;
    std::uint64_t peak = 0;  // KiB
};

void print_arm(const Arm& arm, const Outcome* plain, bool peak_per_arm) {
    if (!arm.outcome) return;
    const auto& o = *arm.outcome;
    if (o.failure) {
        fmt::print("{:<34} FAILED: {}\n", arm.name, *o.failure);
        return;
    }
    std::string ratio;
    if (plain && !plain->failure) ratio = fmt::format("  ({:.2f}x plain TCP)", o.mb_per_s() / plain->mb_per_s());
    fmt::print("{:<34} {:9.1f} MB/s  {:6.2f} s{}  peak {} {:.1f} MiB\n", arm.name, o.mb_per_s(), o.seconds, ratio,
               peak_per_arm ? "RSS of the arm" : "RSS so far", static_cast<double>(arm.peak) / 1024.0);
}

// The tunnel's own session against a relay at `url`, relaying to `lan_port`.
runtime::Task<std::string> start_tunnel(const tunnel::TunnelConfig& config) {
    return runtime::spawn(tunnel::connect_once(config, std::make_shared<std::atomic<bool>>(false)));
}

void stop_tunnel(runtime::Task<std::string>& task) {
    task.abort();
    try {
        (void)task.wait();
    } catch (const std::exception&) {
        // the abort
    }
}

// Holds the process (and the children it starts) to the first `count` of
// the processors it may use.
void limit_processors(unsigned count) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (count == 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    unsigned taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    if (sched_setaffinity(0, sizeof chosen, &chosen) == 0) fmt::print("held to {} processors\n", taken);
}

}  // namespace

int main(int argc, char** argv) {
    int streams = 4;
    std::uint64_t mib = 256;
    unsigned cpus = 3;
    bool node = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--streams" && i + 1 < argc)
            streams = std::stoi(argv[++i]);
        else if (a == "--mib" && i + 1 < argc)
            mib = std::stoull(argv[++i]);
        else if (a == "--cpus" && i + 1 < argc)
            cpus = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (a == "--relay-frame-kib" && i + 1 < argc)
            g_relay_frame = std::stoul(argv[++i]) * 1024;
        else if (a == "--no-node")
            node = false;
        else if (a == "--quick")
            mib = 4;
        else {
            fmt::print(stderr,
                       "usage: wrenfold_coop_tunnel_bench [--streams N] [--mib M] [--cpus C] [--relay-frame-kib K] [--no-node] [--quick]\n");
            return 2;
        }
    }
    const std::uint64_t each = mib << 20;
    limit_processors(cpus);
    runtime::start();
    // The relays live on loopback, where the host token may go over ws.
    wrenfold::config::origins::replace("backend", "http://127.0.0.1:1");
    (void)pattern();
    const bool peak_per_arm = reset_peak();

    fmt::print("{} players x {} MiB each, {:.0f} MB in all (shared machine)\n", streams, mib,
               static_cast<double>(each) * streams / 1e6);
    std::vector<Arm> arms;

    {
        Arm arm;
        arm.name = "plain loopback TCP, one connection";
        Sink sink(each * static_cast<std::uint64_t>(streams));
        arm.outcome = drive(sink.port(), 1, each * static_cast<std::uint64_t>(streams), sink);
        arm.peak = peak_kib();
        arms.push_back(std::move(arm));
    }

    {
        reset_peak();
        Arm arm;
        arm.name = "whole path, in-process relay";
        Sink sink(each);
        InProcessRelay relay;
        const tunnel::TunnelConfig config{relay.url(), kSession, kToken, sink.port()};
        auto host = start_tunnel(config);
        if (auto failure = relay.wait_for_host()) {
            arm.outcome = Outcome{.failure = *failure};
        } else {
            arm.outcome = drive(relay.player_port(), streams, each, sink);
        }
        arm.peak = peak_kib();
        stop_tunnel(host);
        arms.push_back(std::move(arm));
    }


    {
        reset_peak();
        Arm arm;
        arm.name = "same hops, blocking threads";
        Sink sink(each);
        std::optional<ThreadedPath> path(std::in_place, streams, sink.port());
        arm.outcome = drive(path->player_port(), streams, each, sink);
        path.reset();
        arm.peak = peak_kib();
        arms.push_back(std::move(arm));
    }

    std::optional<std::string> node_skipped;
    if (!node) {
        node_skipped = "Node relay skipped (--no-node)";
    } else if (!wrenfold::bench::found("node")) {
        node_skipped = "Node relay skipped: needs node on PATH";
    } else if (!wrenfold::testing::coop::NodeRelay::installed()) {
        node_skipped = "Node relay skipped: run npm ci --prefix tests/support/node";
    } else {
        reset_peak();
        Arm arm;
        arm.name = "whole path, Node relay fake";
        Sink sink(each);
        wrenfold::testing::coop::NodeRelay relay({"ws", "--session", kSession, "--token", kToken, "--yamux", "7"});
        const auto ws_port = relay.port("ws_port");
        const auto player_port = relay.port("player_port");
        const tunnel::TunnelConfig config{fmt::format("ws://127.0.0.1:{}/tunnel/{}", ws_port, kSession), kSession,
                                          kToken, sink.port()};
        auto host = start_tunnel(config);
        bool connected = false;
        while (auto line = relay.line()) {
            if (line->find("host_connected") != std::string::npos) {
                connected = true;
                break;
            }
        }
        if (!connected)
            arm.outcome = Outcome{.failure = "the Node relay never saw the host connect"};
        else
            arm.outcome = drive(player_port, streams, each, sink);
        arm.peak = peak_kib();
        stop_tunnel(host);
        arms.push_back(std::move(arm));
    }

    const Outcome* plain = arms[0].outcome ? &*arms[0].outcome : nullptr;
    for (const auto& arm : arms) print_arm(arm, &arm == &arms[0] ? nullptr : plain, peak_per_arm);
    if (node_skipped) fmt::print("{}\n", *node_skipped);
    const auto ok = [](const Arm& arm) { return arm.outcome && !arm.outcome->failure; };
    if (ok(arms[0]) && ok(arms[1])) {
        fmt::print("whole path / plain TCP: {:.2f}x (goal >= 0.3x)\n", arms[1].outcome->mb_per_s() / plain->mb_per_s());
        if (ok(arms[2]))
            fmt::print("blocking threads / plain TCP: {:.2f}x; whole path / blocking threads: {:.2f}x\n",
                       arms[2].outcome->mb_per_s() / plain->mb_per_s(),
                       arms[1].outcome->mb_per_s() / arms[2].outcome->mb_per_s());
    }
    std::uint64_t peak = peak_kib();
    for (const auto& arm : arms) peak = std::max(peak, arm.peak);
    fmt::print("peak memory of the process (VmHWM): {:.1f} MiB\n", static_cast<double>(peak) / 1024.0);

    wrenfold::config::origins::reset();
    runtime::stop();
    bool failed = false;
    for (const auto& arm : arms) failed = failed || (arm.outcome && arm.outcome->failure);
    return failed ? 1 : 0;
}
