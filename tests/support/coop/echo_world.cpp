#include "support/coop/echo_world.hpp"

#include <sys/socket.h>

namespace wrenfold::testing::coop {

namespace {

http::AcceptLoop::Close echo(int fd) {
    char buf[8192];
    for (;;) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            const auto w = ::send(fd, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) return http::AcceptLoop::Close::Reset;
            off += w;
        }
    }
    ::shutdown(fd, SHUT_WR);
    return http::AcceptLoop::Close::Orderly;
}

}  // namespace

EchoWorld::EchoWorld() : loop_("127.0.0.1", echo) {}

EchoWorld::~EchoWorld() {
    loop_.stop();
}

}  // namespace wrenfold::testing::coop
