// Our Yamux and the host tunnel against an independent Yamux
// (@chainsafe/libp2p-yamux in Node), both versions, on Node 18 or later.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "coop/tunnel.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "platform/yamux/asio_transport.hpp"
#include "support/coop/echo_world.hpp"
#include "support/coop/node_relay.hpp"

namespace wrenfold::coop::tunnel {
namespace {

using boost::asio::ip::tcp;
using testing::coop::EchoWorld;
using testing::coop::NodeRelay;

// Dials the Node side as the Yamux client and relays each stream it opens to the LAN world.
awaitable<void> host_over_tcp(std::uint16_t relay_port, std::uint16_t lan_port) {
    tcp::socket socket(co_await boost::asio::this_coro::executor);
    co_await socket.async_connect({boost::asio::ip::address_v4::loopback(), relay_port}, boost::asio::use_awaitable);
    // Turns off Nagle's algorithm, so small Yamux frames leave at once instead of waiting for
    // earlier data to be acknowledged.
    socket.set_option(tcp::no_delay(true));
    yamux::Session session(yamux::make_transport(std::move(socket)), yamux::Role::Client);
    // accept yields an empty optional once the session takes no more streams, which ends the loop.
    // Each stream moves into a detached task of its own, so a slow player does not hold up the
    // next accept.
    while (auto stream = co_await session.accept())
        runtime::spawn(handle_player_stream(std::move(*stream), lan_port)).detach();
    co_await session.ended();
}

// Takes the shared_ptr by value, so the coroutine frame keeps the stream alive although the task
// is detached and the accept loop has moved on.
awaitable<void> echo_stream(std::shared_ptr<yamux::Stream> stream) {
    std::vector<char> buf(8192);
    for (;;) {
        const auto n = co_await stream->read_some(buf);
        // A read of zero bytes is the peer's half-close. The loop has by then written back
        // whatever it read, so the close_write below comes after the last echoed byte.
        if (n == 0) break;
        co_await stream->write_all(std::span<const char>(buf.data(), n));
    }
    co_await stream->close_write();
}

// Accepts one TCP connection as the Yamux server and echoes every stream.
awaitable<void> serve_echo(tcp::acceptor& acceptor) {
    auto socket = co_await acceptor.async_accept(boost::asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    yamux::Session session(yamux::make_transport(std::move(socket)), yamux::Role::Server);
    while (auto stream = co_await session.accept())
        runtime::spawn(echo_stream(std::make_shared<yamux::Stream>(std::move(*stream)))).detach();
}

// The parameter is the Yamux version handed to the Node peer with --yamux.
class NodeYamux : public runtime::testing::RuntimeFixture, public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        if (!NodeRelay::installed())
            GTEST_SKIP() << "the test peers are not installed: run scripts/setup.sh (npm ci in tests/support/node)";
        RuntimeFixture::SetUp();
    }
};

TEST_P(NodeYamux, FourPlayersEchoThroughOurClientRoleOverTcp) {
    EchoWorld world;
    NodeRelay relay({"tcp-listen", "--yamux", GetParam(), "--streams", "4", "--bytes", "3000000"});
    auto host = runtime::spawn(host_over_tcp(relay.port("port"), world.port()));
    EXPECT_EQ(relay.line(), "echo ok");
    EXPECT_EQ(relay.wait(), 0);
    // One LAN connection per Yamux stream: the four streams must neither share a connection nor
    // dial twice.
    EXPECT_EQ(world.connections(), 4u);
}

TEST_P(NodeYamux, OurServerRolePassesTheNodeClientsEchoCheckOverTcp) {
    // Port 0 lets the system pick a free port. The acceptor is already listening when the Node
    // process starts, so the peer's dial cannot arrive too early.
    tcp::acceptor acceptor(runtime::executor(), {boost::asio::ip::address_v4::loopback(), 0});
    auto server = runtime::spawn(serve_echo(acceptor));
    NodeRelay relay({"tcp-dial", std::to_string(acceptor.local_endpoint().port()), "--yamux", GetParam(), "--streams",
                     "4", "--bytes", "3000000"});
    EXPECT_EQ(relay.line(), "echo ok");
    EXPECT_EQ(relay.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, NodeYamux, ::testing::Values("7", "8"));

}  // namespace
}  // namespace wrenfold::coop::tunnel
