// The host tunnel's throughput: 4 players × 256 MiB from loopback "players"
// through the whole path (a relay's player port, its Yamux server role over a
// Beast WebSocket server, our WebSocket client, WsByteStream, our Yamux client
// role and the tunnel's own per-stream relay to the LAN world) to a sink
// listener, next to the same bytes over one plain loopback TCP connection and
// through the Node relay fake (tests/support/node/relay.mjs) instead of the
// in-process relay. The sink checks the count and every byte against the
// pattern the players send, so a broken path cannot pass for a fast one.
// The goal is the whole path at >= 0.3x plain TCP; peak memory is printed.
//
// The process is held to 3 processors (--cpus; 0 leaves it alone): the
// machine is shared, and the Node relay inherits the same set.
//
//   wrenfold_coop_tunnel_bench [--streams N] [--mib M] [--cpus C] [--relay-frame-kib K] [--no-node] [--quick]
//
// --relay-frame-kib sets the Data frame size of the in-process relay (16 KiB
// as ours by default; the Node relay's Yamux sends up to 64 KiB).

#include <sched.h>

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
    if (plain && !plain->failure && arms[1].outcome && !arms[1].outcome->failure)
        fmt::print("whole path / plain TCP: {:.2f}x (goal >= 0.3x)\n", arms[1].outcome->mb_per_s() / plain->mb_per_s());
    std::uint64_t peak = peak_kib();
    for (const auto& arm : arms) peak = std::max(peak, arm.peak);
    fmt::print("peak memory of the process (VmHWM): {:.1f} MiB\n", static_cast<double>(peak) / 1024.0);

    wrenfold::config::origins::reset();
    runtime::stop();
    bool failed = false;
    for (const auto& arm : arms) failed = failed || (arm.outcome && arm.outcome->failure);
    return failed ? 1 : 0;
}
