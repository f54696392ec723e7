#include "coop/tunnel.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "config/origins.hpp"
#include "coop/lobby.hpp"
#include "coop/servers_dat.hpp"
#include "coop/tasks.hpp"
#include "platform/log.hpp"
#include "platform/net/url.hpp"
#include "platform/runtime/timeout.hpp"
#include "util/http/client.hpp"
#include "util/http/credentials.hpp"
#include "util/http/reconnect.hpp"

namespace wrenfold::coop {

awaitable<bool> tunnel_is_wanted(std::string session_id, std::uint16_t port) {
    auto coop = co_await COOP.lock();
    const auto& lobby = coop->lobby;
    co_return lobby && lobby->session_id == session_id && lobby->lan_port == port;
}

}  // namespace wrenfold::coop

namespace wrenfold::coop::tunnel {

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

std::shared_ptr<spdlog::logger> logger() {
    return log::get("coop::tunnel");
}

// The message that opens every session; the keys in this order.
struct AuthMessage {
    std::string host_token;
    std::string session_id;
    std::string type = "auth";

    static constexpr std::string_view json_name = "AuthMessage";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&AuthMessage::host_token>("host_token"),
                          json::field<&AuthMessage::session_id>("session_id"),
                          json::field<&AuthMessage::type>("type")};
    }
};

std::string display(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
        return ex.code().message();
    } catch (const runtime::TimeoutError&) {
        return "timed out";
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

// Our own abort travels on; every other failure becomes the step's text.
void rethrow_if_cancelled(const std::exception_ptr& e) {
    if (runtime::is_cancellation(e)) std::rethrow_exception(e);
}

// Exactly buffer.size() bytes; false when the stream ended first.
awaitable<bool> read_exactly(yamux::Stream& stream, std::span<char> buffer) {
    while (!buffer.empty()) {
        const auto n = co_await stream.read_some(buffer);
        if (n == 0) co_return false;
        buffer = buffer.subspan(n);
    }
    co_return true;
}

// The LAN socket is non-blocking: a read or write that can go at once does,
// without the trip through the executor an async operation's completion
// takes; only a full or empty socket waits for readiness.
awaitable<void> write_lan(tcp::socket& lan, std::span<const char> bytes) {
    while (!bytes.empty()) {
        boost::system::error_code ec;
        const auto n = lan.write_some(boost::asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
            co_await lan.async_wait(tcp::socket::wait_write, boost::asio::use_awaitable);
            continue;
        }
        if (ec) throw boost::system::system_error(ec);
        bytes = bytes.subspan(n);
    }
}

// Some bytes from the LAN socket; 0 at its end.
awaitable<std::size_t> read_lan(tcp::socket& lan, std::span<char> buffer) {
    for (;;) {
        boost::system::error_code ec;
        const auto n = lan.read_some(boost::asio::buffer(buffer.data(), buffer.size()), ec);
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
            co_await lan.async_wait(tcp::socket::wait_read, boost::asio::use_awaitable);
            continue;
        }
        if (ec == boost::asio::error::eof) co_return 0;
        if (ec) throw boost::system::system_error(ec);
        co_return n;
    }
}

awaitable<void> stream_to_lan(yamux::Stream& stream, tcp::socket& lan) {
    std::vector<char> buf(8192);
    for (;;) {
        const auto n = co_await stream.read_some(buf);
        if (n == 0) {
            boost::system::error_code ignored;
            lan.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        co_await write_lan(lan, std::span<const char>(buf.data(), n));
    }
}

awaitable<void> lan_to_stream(tcp::socket& lan, yamux::Stream& stream) {
    std::vector<char> buf(8192);
    for (;;) {
        const auto n = co_await read_lan(lan, buf);
        if (n == 0) {
            co_await stream.close_write();
            co_return;
        }
        co_await stream.write_all(std::span<const char>(buf.data(), n));
    }
}

// The steps of one player stream; throws the step's text.
// Fills `buffer` from the stream within `limit`; throws "<what>: …" otherwise.
awaitable<void> read_preamble_part(yamux::Stream& stream, std::span<char> buffer, std::chrono::milliseconds limit,
                                   const char* what) {
    std::exception_ptr failure;
    bool complete = false;
    try {
        complete = co_await runtime::with_timeout(read_exactly(stream, buffer), limit);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        rethrow_if_cancelled(failure);
        throw Error(std::string(what) + ": " + display(failure));
    }
    if (!complete) throw Error(std::string(what) + ": unexpected end of stream");
}

awaitable<void> relay_player(yamux::Stream& stream, std::uint16_t lan_port) {
    const auto limit = TUNNEL_TIMING.reply_timeout;
    char length_bytes[4];
    co_await read_preamble_part(stream, length_bytes, limit, "preamble length");
    std::uint32_t length = 0;
    for (unsigned char b : length_bytes) length = (length << 8) | b;
    // Checked before anything of that size is allocated.
    if (length > kMaxPreamble) throw Error(fmt::format("preamble too large: {}", length));

    std::string body(length, '\0');
    co_await read_preamble_part(stream, body, limit, "preamble body");
    try {
        (void)json::from_text<StreamPreamble>(body);
    } catch (const std::exception& e) {
        throw Error(std::string("preamble json: ") + e.what(), classify(e));
    }

    tcp::socket lan(co_await boost::asio::this_coro::executor);
    const auto [ec] = co_await lan.async_connect({boost::asio::ip::address_v4::loopback(), lan_port},
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw Error(fmt::format("dial LAN {}: {}", lan_port, ec.message()), ErrorKind::Refused);
    lan.non_blocking(true);

    std::exception_ptr failure;
    try {
        using namespace boost::asio::experimental::awaitable_operators;
        co_await (stream_to_lan(stream, lan) && lan_to_stream(lan, stream));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        rethrow_if_cancelled(failure);
        throw Error("relay: " + display(failure));
    }
}

}  // namespace

// ---- WsByteStream -------------------------------------------------------------

struct WsByteStream::Shared {
    explicit Shared(websocket::Connection c) : ws(std::move(c)) {}

    websocket::Connection ws;
    std::atomic<bool> silent{false};
    std::atomic<Clock::rep> last_rx{Clock::now().time_since_epoch().count()};

    void received() { last_rx.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

    // One ping per interval, the first at once; a new one only after the
    // last was handed over. A silent relay ends the connection, and the
    // reader reports why. A failed ping leaves the failure to the reader.
    static awaitable<void> pinger(std::shared_ptr<Shared> self) {
        for (;;) {
            const Clock::time_point last{Clock::duration(self->last_rx.load(std::memory_order_relaxed))};
            if (Clock::now() - last >= TUNNEL_TIMING.silence_limit) {
                self->silent = true;
                self->ws.abort();
                co_return;
            }
            std::exception_ptr failure;
            try {
                co_await self->ws.ping();
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) co_return;
            co_await runtime::sleep_for(TUNNEL_TIMING.ping_interval);
        }
    }
};

WsByteStream::WsByteStream(websocket::Connection ws, std::string session_id, std::shared_ptr<std::atomic<bool>> closed)
    : shared_(std::make_shared<Shared>(std::move(ws))),
      session_id_(std::move(session_id)),
      closed_(std::move(closed)),
      pinger_(runtime::spawn(Shared::pinger(shared_))) {}

WsByteStream::~WsByteStream() = default;  // dropping the task aborts it

awaitable<std::size_t> WsByteStream::read_some(std::span<char> buffer) {
    for (;;) {
        // The current message, then the next ones already taken: a read
        // fills the buffer from as many messages as are here.
        std::size_t copied = 0;
        while (copied < buffer.size() && !ended_) {
            if (read_pos_ < read_buf_.size()) {
                const auto n = std::min(buffer.size() - copied, read_buf_.size() - read_pos_);
                std::memcpy(buffer.data() + copied, read_buf_.data() + read_pos_, n);
                read_pos_ += n;
                copied += n;
                continue;
            }
            if (pending_.empty()) break;
            websocket::Message message = std::move(pending_.front());
            pending_.pop_front();
            switch (message.kind) {
                case websocket::MessageKind::Binary:
                    read_buf_ = std::move(message.data);
                    read_pos_ = 0;
                    break;
                case websocket::MessageKind::Text:
                    if (handle_control_frame(message.data)) {
                        ended_ = true;
                        pending_.clear();
                    }
                    break;
                default: break;  // pings are answered by the client; a close ends the stream next
            }
        }
        if (copied > 0) co_return copied;
        if (ended_) co_return 0;
        auto& sh = *shared_;
        // Whatever the connection has read ahead, at once when it has some.
        std::vector<websocket::Message> batch;
        std::exception_ptr failure;
        try {
            batch = co_await sh.ws.read_batch();
        } catch (...) {
            failure = std::current_exception();
        }
        if (sh.silent)
            throw Error(fmt::format("no data from tunnel server for {}s",
                                    std::chrono::duration_cast<std::chrono::seconds>(TUNNEL_TIMING.silence_limit).count()),
                        ErrorKind::Timeout);
        if (failure) std::rethrow_exception(failure);
        if (batch.empty()) {
            ended_ = true;
            co_return 0;
        }
        sh.received();
        for (auto& m : batch) pending_.push_back(std::move(m));
    }
}

awaitable<void> WsByteStream::write(std::string bytes) {
    co_await shared_->ws.send_binary(std::move(bytes));
}

void WsByteStream::close() {
    pinger_.abort();
}

bool WsByteStream::handle_control_frame(std::string_view text) {
    ControlFrame frame;
    try {
        frame = json::from_text<ControlFrame>(text);
    } catch (const std::exception&) {
        logger()->warn("coop: unparseable control frame: {}", text);
        return false;
    }
    if (frame.type == "session_closed") {
        closed_->store(true);
        return true;
    }
    if (frame.type == "players") {
        if (frame.count)
            runtime::spawn(set_tunnel_state(session_id_, model::TunnelState::connected(*frame.count)))
                .detach("coop::tunnel", "coop: publishing the player count failed: {}");
        return false;
    }
    logger()->warn("coop: unknown control frame type: {}", frame.type);
    return false;
}


// ---- the tunnel ---------------------------------------------------------------

std::optional<std::string> refused_tunnel_url(std::string_view url) {
    std::optional<net::Url> parsed;
    try {
        parsed = net::Url::parse(url, true);
    } catch (const std::exception&) {
        return "refused tunnel URL " + net::redact_url(url);
    }
    const auto& host = parsed->host();
    const auto refused = "refused tunnel URL " + host;
    if (parsed->has_user_info()) return refused;
    if (parsed->scheme() != "wss" && !(parsed->scheme() == "ws" && util::http::is_loopback_host(host)))
        return refused;
    if (const auto backend = config::origins::get("backend")) {
        try {
            if (net::Url::parse(*backend, true).host() == host) return std::nullopt;
        } catch (const std::exception&) {
        }
    }
    const std::string relay_suffix = servers_dat::relay_host_suffix();
    std::string_view suffix = relay_suffix;
    while (!suffix.empty() && suffix.front() == '.') suffix.remove_prefix(1);
    if (!suffix.empty() &&
        (host == suffix || (host.size() > suffix.size() && host.ends_with(suffix) &&
                            host[host.size() - suffix.size() - 1] == '.')))
        return std::nullopt;
    return refused;
}

std::chrono::milliseconds next_retry_delay(std::chrono::milliseconds current, Clock::duration lasted) {
    const auto& t = TUNNEL_TIMING;
    return util::http::ReconnectBackoff{t.first_retry, t.max_retry, t.long_session}.next(current, lasted);
}

awaitable<std::string> connect_once(const TunnelConfig& config, std::shared_ptr<std::atomic<bool>> closed) {
    if (auto refused = refused_tunnel_url(config.tunnel_control_url)) co_return "connect: " + *refused;

    std::optional<websocket::Connection> ws;
    std::exception_ptr failure;
    bool upgrade_refused = false;
    try {
        const auto client = util::http::get_http_client();
        websocket::ConnectOptions options;
        options.url = config.tunnel_control_url;
        ws.emplace(co_await websocket::Connection::connect(client, std::move(options)));
    } catch (const websocket::Error& e) {
        upgrade_refused = e.kind() == websocket::Error::Kind::Refused;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        rethrow_if_cancelled(failure);
        co_return (upgrade_refused ? "upgrade: " : "connect: ") + display(failure);
    }

    // Named before the co_await: g++ 12 destroys temporaries of a co_await expression twice.
    std::string auth_text = json::to_text(AuthMessage{config.host_token, config.session_id});
    try {
        co_await ws->send_text(std::move(auth_text));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        rethrow_if_cancelled(failure);
        co_return "auth send: " + display(failure);
    }

    std::optional<websocket::Message> reply;
    try {
        reply = co_await runtime::with_timeout(ws->read(), TUNNEL_TIMING.reply_timeout);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        rethrow_if_cancelled(failure);
        co_return "auth reply: " + display(failure);
    }
    if (!reply) co_return "connection closed during auth";
    if (reply->kind != websocket::MessageKind::Text) co_return "unexpected non-text auth reply";
    AuthReply auth;
    try {
        auth = json::from_text<AuthReply>(reply->data);
    } catch (const std::exception& e) {
        co_return std::string("auth reply parse: ") + e.what();
    }
    if (auth.type != "auth_ok") co_return "auth rejected: " + auth.message.value_or(auth.type);

    logger()->info("coop: tunnel authenticated, session up");
    auto up = model::TunnelState::connected(0);
    co_await set_tunnel_state(config.session_id, std::move(up));

    yamux::Session session(std::make_unique<WsByteStream>(std::move(*ws), config.session_id, std::move(closed)),
                           yamux::Role::Client);
    try {
        while (auto stream = co_await session.accept()) {
            runtime::spawn(handle_player_stream(std::move(*stream), config.lan_port))
                .detach("coop::tunnel", "coop: player stream failed: {}");
        }
    } catch (const yamux::Error&) {
        failure = std::current_exception();
    }
    if (failure) co_return "yamux: " + display(failure);
    co_return "tunnel closed by server";
}

awaitable<std::optional<std::string>> handle_player_stream(yamux::Stream stream, std::uint16_t lan_port) {
    std::optional<std::string> failure;
    try {
        co_await relay_player(stream, lan_port);
    } catch (const Error& e) {
        failure = e.what();
    }
    if (failure) {
        stream.reset();
        logger()->warn("coop: player stream ended: {}", *failure);
    }
    co_return failure;
}

awaitable<void> run(TunnelConfig config) {
    const auto log = logger();
    auto delay = TUNNEL_TIMING.first_retry;
    auto closed = std::make_shared<std::atomic<bool>>(false);
    for (;;) {
        const auto started = Clock::now();
        const std::string why = co_await connect_once(config, closed);
        log->warn("coop: tunnel connection ended: {}", why);
        delay = next_retry_delay(delay, Clock::now() - started);
        if (closed->load()) {
            log->info("coop: session closed by server, not reconnecting");
            auto closed_state = model::TunnelState::failed("session_closed");
            co_await set_tunnel_state(config.session_id, std::move(closed_state));
            co_return;
        }
        if (!co_await tunnel_is_wanted(config.session_id, config.lan_port)) co_return;
        auto reconnecting = model::TunnelState::failed("reconnecting");
        co_await set_tunnel_state(config.session_id, std::move(reconnecting));
        co_await runtime::sleep_for(delay + util::http::jitter(std::chrono::system_clock::now()));
        if (!co_await tunnel_is_wanted(config.session_id, config.lan_port)) co_return;
    }
}

wrenfold::runtime::AbortHandle spawn_tunnel(TunnelConfig config) {
    return spawn_lobby_task(run(std::move(config)), "coop::tunnel", "coop: tunnel failed: {}");
}

}  // namespace wrenfold::coop::tunnel
