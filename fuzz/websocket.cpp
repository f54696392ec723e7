// WebSocket frames from a server, read the way the client reads them (Beast
// over the read-ahead layer, the same options, pings and pongs reported): the
// messages and the outcome are exactly those of Beast reading the same bytes
// without the layer, however the bytes are cut into receives.
//
// Input: one byte that seeds how the bytes are cut, then the server's bytes
// after its upgrade answer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include "check.hpp"
#include "platform/websocket/read_ahead.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;

namespace {

// The server's side of one connection: answers the upgrade request that is
// written to it, then hands out the scripted bytes in receives of varying size.
class ServerBytes {
  public:
    using executor_type = asio::io_context::executor_type;

    // `frames_` is only a view, so the input has to outlive this object. Setting the low bit makes
    // neighbouring seeds equal: 6 and 7 give the same cuts.
    ServerBytes(asio::io_context& io, std::string_view frames, std::uint32_t seed)
        : io_(&io), frames_(frames), state_(seed | 1) {}

    executor_type get_executor() noexcept { return io_->get_executor(); }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers](auto handler) {
                boost::system::error_code ec;
                std::size_t n = 0;
                // The frames are loaded only once the upgrade answer has been drained, so no
                // receive holds bytes of both. `frames_` is emptied with it, so the script plays
                // once and the read after its last byte gets eof, as does one before the request
                // is complete.
                if (pending_.empty() && answered_) pending_.assign(frames_), frames_ = {};
                if (pending_.empty()) {
                    ec = asio::error::eof;
                } else {
                    // A linear congruential step that wraps at 32 bits; the cut uses the upper
                    // bits, as the low ones repeat quickly. Seed 1 gives 1103527590: shifted by 16
                    // that is 16838, not a multiple of 3, and shifted by 18 it is 4209, so the cut
                    // is 4209 % 40 + 1 = 10 bytes.
                    state_ = state_ * 1103515245u + 12345u;
                    const std::size_t cut = (state_ >> 16) % 3 == 0 ? pending_.size() : ((state_ >> 18) % 40) + 1;
                    // The copy is also bounded by the caller's buffers. Only what was copied is
                    // erased, so the rest waits for the next read.
                    n = asio::buffer_copy(buffers, asio::buffer(pending_.data(), std::min(cut, pending_.size())));
                    pending_.erase(0, n);
                }
                // Posted, because a completion handler must not run inside the call that starts
                // the operation.
                asio::post(*io_, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
            },
            token);
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers](auto handler) {
                const std::size_t n = asio::buffer_size(buffers);
                // The request may arrive in several writes, so it is gathered until the blank line
                // that ends its headers. Later writes, such as pongs and close replies, are
                // reported as fully written and dropped.
                if (!answered_) {
                    std::string chunk(n, '\0');
                    asio::buffer_copy(asio::buffer(chunk), buffers);
                    request_ += chunk;
                    if (request_.find("\r\n\r\n") != std::string::npos) answer();
                }
                asio::post(*io_, [handler = std::move(handler), n]() mutable {
                    std::move(handler)(boost::system::error_code{}, n);
                });
            },
            token);
    }

    // Beast finds these hooks by argument-dependent lookup when it shuts a connection down. There
    // is no socket behind this type, so they just report success.
    friend void teardown(beast::role_type, ServerBytes&, boost::system::error_code& ec) { ec = {}; }
    friend void beast_close_socket(ServerBytes&) {}
    template <class Handler>
    friend void async_teardown(beast::role_type, ServerBytes& s, Handler&& handler) {
        asio::post(*s.io_, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
    }

  private:
    // The accept value has to be computed from the key in the request, which the client picks anew
    // for each handshake; a fixed answer would be refused and the check in `run` would fail.
    void answer() {
        constexpr std::string_view kKey = "Sec-WebSocket-Key: ";
        const auto at = request_.find(kKey);
        FUZZ_CHECK(at != std::string::npos);
        const auto end = request_.find("\r\n", at);
        const std::string key = request_.substr(at + kKey.size(), end - at - kKey.size());
        bws::detail::sec_ws_accept_type accept;
        bws::detail::make_sec_ws_accept(accept, key);
        pending_ = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " +
                   std::string(accept.data(), accept.size()) + "\r\n\r\n";
        answered_ = true;
    }

    asio::io_context* io_;
    std::string_view frames_;
    std::uint32_t state_;
    std::string request_;
    std::string pending_;
    bool answered_ = false;
};

// What the client's read loop makes of the connection, one line per message.
template <class Socket>
asio::awaitable<void> read_all(Socket& ws, std::vector<std::string>& out) {
    // No error code is taken here, so a failed handshake throws and reaches the completion handler
    // in `run`.
    co_await ws.async_handshake("relay.example", "/", asio::use_awaitable);
    bws::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::seconds(5);
    // Without an idle limit or keep-alive pings, the outcome depends on the bytes and not on the
    // clock.
    limits.idle_timeout = bws::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.auto_fragment(false);
    // Called while a read is in progress, so pings and pongs are listed in their order among the
    // messages. A close is left to the end of the loop.
    ws.control_callback([&](bws::frame_type kind, beast::string_view payload) {
        if (kind == bws::frame_type::ping) out.push_back("ping " + std::string(payload));
        if (kind == bws::frame_type::pong) out.push_back("pong " + std::string(payload));
    });
    beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code ec;
        // A read error lands in `ec` instead of being thrown, so malformed frames become an "end"
        // line to compare.
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            out.push_back((ws.got_text() ? "text " : "binary ") + beast::buffers_to_string(buffer.data()));
            // async_read appends to the buffer; unless emptied, it would put this message in front
            // of the next.
            buffer.consume(buffer.size());
            continue;
        }
        if (ec == bws::error::closed)
            out.push_back("close " + std::to_string(ws.reason().code) + " " + std::string(ws.reason().reason.c_str()));
        out.push_back("end " + ec.message());
        break;
    }
    // The callback refers to this coroutine's variables and the socket outlives them, so it is
    // removed first.
    ws.control_callback();
}

// Plays the whole connection on an io_context of its own and returns its lines.
template <class Socket>
std::vector<std::string> run(std::string_view frames, std::uint32_t seed) {
    asio::io_context io;
    Socket ws(io, frames, seed);
    std::vector<std::string> out;
    bool finished = false;
    asio::co_spawn(io, read_all(ws, out), [&](std::exception_ptr e) {
        FUZZ_CHECK(!e);
        finished = true;
    });
    io.run();
    // `io.run()` returns once no work is left, so a coroutine still waiting for a completion that
    // never comes shows up here as unfinished.
    FUZZ_CHECK(finished);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view frames(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Both runs get the same bytes and seed. The lists are compared in order, final error text
    // included.
    const auto through_layer = run<bws::stream<wrenfold::websocket::detail::ReadAhead<ServerBytes>>>(frames, data[0]);
    const auto direct = run<bws::stream<ServerBytes>>(frames, data[0]);
    FUZZ_CHECK(through_layer == direct);
    return 0;
}
