/*
 * Ends TLS on each accepted connection and carries the plain bytes to and from a second connection
 * to the upstream port. The accept loop hands each descriptor to serve(), which does the
 * handshake, connects upstream and then runs two read-and-write chains on an io_context of its
 * own. When either side ends, its chain shuts the other side down, so both chains finish and
 * serve() returns.
 */
#include "support/websocket/tls_front.hpp"

#include <unistd.h>

#include <array>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "support/http/socket.hpp"

namespace wrenfold::testing::websocket {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The shared_ptr<void> still destroys a real ssl::context, because make_shared fixed the deleter
// before the type was dropped.
std::shared_ptr<void> server_context(const TestCa& ca) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->use_certificate_chain(asio::buffer(ca.server_certificate()));
    context->use_private_key(asio::buffer(ca.server_key()), ssl::context::pem);
    return context;
}

}  // namespace

// `ca` must not be null: it is dereferenced to build the context, after ca_ has taken it over.
TlsFront::TlsFront(std::uint16_t upstream_port, std::shared_ptr<const TestCa> ca)
    : upstream_port_(upstream_port),
      ca_(std::move(ca)),
      context_(server_context(*ca_)),
      loop_("127.0.0.1", [this](int fd) { return serve(fd); }) {}

TlsFront::~TlsFront() {
    loop_.stop();
}

http::AcceptLoop::Close TlsFront::serve(int fd) {
    asio::io_context io;
    tcp::socket client(io);
    // The accept loop closes `fd` itself; the relay works on copies.
    client.assign(tcp::v4(), ::dup(fd));
    ssl::stream<tcp::socket> tls(std::move(client), *static_cast<ssl::context*>(context_.get()));
    boost::system::error_code ec;
    tls.handshake(ssl::stream_base::server, ec);
    if (ec) return http::AcceptLoop::Close::Orderly;
    const int up = http::socket::connect_to("127.0.0.1", upstream_port_);
    if (up < 0) return http::AcceptLoop::Close::Orderly;
    loop_.track(up);
    tcp::socket upstream(io);
    upstream.assign(tcp::v4(), ::dup(up));

    std::array<char, 16384> from_client{}, from_upstream{};
    // Each chain has one operation under way at a time: the next read starts only after the whole
    // write, so the buffer is not overwritten while it is being sent. Capturing locals by
    // reference works because the handlers run inside io.run() below.
    std::function<void()> client_to_upstream = [&] {
        tls.async_read_some(asio::buffer(from_client), [&](boost::system::error_code e, std::size_t n) {
            if (e) {
                // Shutting down the other socket ends the read pending there; without that,
                // io.run() would keep waiting for it.
                upstream.shutdown(tcp::socket::shutdown_both, e);
                return;
            }
            asio::async_write(upstream, asio::buffer(from_client.data(), n),
                              [&](boost::system::error_code w, std::size_t) {
                                  if (!w) client_to_upstream();
                              });
        });
    };
    std::function<void()> upstream_to_client = [&] {
        upstream.async_read_some(asio::buffer(from_upstream), [&](boost::system::error_code e, std::size_t n) {
            if (e) {
                tls.lowest_layer().shutdown(tcp::socket::shutdown_both, e);
                return;
            }
            asio::async_write(tls, asio::buffer(from_upstream.data(), n),
                              [&](boost::system::error_code w, std::size_t) {
                                  if (!w) upstream_to_client();
                              });
        });
    };
    client_to_upstream();
    upstream_to_client();
    io.run();
    // By now both chains have ended, so `up` is no longer needed; the Asio socket closes its own
    // copy.
    loop_.close(up);
    return http::AcceptLoop::Close::Orderly;
}

}  // namespace wrenfold::testing::websocket
