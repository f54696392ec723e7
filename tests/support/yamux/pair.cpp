/*
 * Joins two stream sockets inside the test process through a Unix socket pair, so no port or
 * network is used. Each descriptor that needs a transport is wrapped in an Asio socket on the
 * runtime's executor; sessions are then built over both ends, or one end is left raw.
 */
#include "support/yamux/pair.hpp"

#include <sys/socket.h>

#include <stdexcept>

#include <boost/asio/local/stream_protocol.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/yamux/asio_transport.hpp"

namespace wrenfold::testing::yamux {

namespace {

using Socket = boost::asio::local::stream_protocol::socket;

std::pair<int, int> socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    return {fds[0], fds[1]};
}

std::unique_ptr<wrenfold::yamux::Transport> adopt(int fd) {
    Socket socket(wrenfold::runtime::executor());
    socket.assign(boost::asio::local::stream_protocol(), fd);
    return wrenfold::yamux::make_transport(std::move(socket));
}

}  // namespace

SessionPair make_session_pair(wrenfold::yamux::Config config) {
    const auto [a, b] = socket_pair();
    SessionPair pair;
    pair.server = std::make_unique<wrenfold::yamux::Session>(adopt(a), wrenfold::yamux::Role::Server, config);
    pair.client = std::make_unique<wrenfold::yamux::Session>(adopt(b), wrenfold::yamux::Role::Client, config);
    return pair;
}

HalfPair make_half_pair() {
    const auto [a, b] = socket_pair();
    // HalfPair has no destructor for b, a plain blocking descriptor, so closing it falls to the
    // caller.
    return {adopt(a), b};
}

}  // namespace wrenfold::testing::yamux
