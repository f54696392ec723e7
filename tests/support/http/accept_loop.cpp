#include "support/http/accept_loop.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "support/http/shaped_link.hpp"
#include "support/http/socket.hpp"

namespace wrenfold::testing::http {

AcceptLoop::AcceptLoop(std::string address, Serve serve, Shaping shaping, int backlog)
    : address_(std::move(address)), serve_(std::move(serve)), shaping_(shaping) {
    std::tie(listener_, port_) = socket::listen_on(address_, backlog);
    // Under a slow uplink the client's system may count as delivered only
    // what the link has taken: a small receive window, not megabytes of it.
    if (shaping_ == Shaping::Link && detail::shaping_uploads()) {
        const int room = 8192;
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    // Accepting happens under the lock, after a poll: idle() then never sees
    // a connection between the kernel's queue and open_.
    ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
    acceptor_ = std::thread([this] { run(); });
}

AcceptLoop::~AcceptLoop() {
    stop();
}

void AcceptLoop::run() {
    for (;;) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
        std::lock_guard g(mutex_);
        if (stopping_) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        ++connections_;
        open_.push_back(fd);
        threads_.emplace_back([this, fd] { serve_accepted(fd); });
    }
}

void AcceptLoop::serve_accepted(int fd) {
    const auto link = shaping_ == Shaping::Link ? detail::shaping_link() : nullptr;
    int pair[2];
    if (!link || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        close(fd, serve_(fd));
        return;
    }
    // The fake serves its end of a socket pair; the link carries the bytes
    // between the other end and the client.
    track(pair[0]);
    track(pair[1]);
    std::thread fake([this, inner = pair[1]] { close(inner, serve_(inner)); });
    const Close how = detail::carry(*link, fd, pair[0], stopping_);
    close(pair[0]);
    fake.join();
    close(fd, how);
}

bool AcceptLoop::idle() const {
    std::lock_guard g(mutex_);
    if (!open_.empty()) return false;
    // For a listening socket the kernel gives its accept queue's length here.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    return info.tcpi_unacked == 0;
}

void AcceptLoop::track(int fd) {
    std::lock_guard g(mutex_);
    open_.push_back(fd);
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void AcceptLoop::close(int fd, Close how) {
    std::lock_guard g(mutex_);
    const auto it = std::find(open_.begin(), open_.end(), fd);
    if (it == open_.end()) return;
    open_.erase(it);
    if (how == Close::Reset)
        socket::reset(fd);
    else
        ::close(fd);
}

void AcceptLoop::stop(const std::function<void()>& wake) {
    {
        std::lock_guard g(mutex_);
        if (stopped_) return;
        stopped_ = true;
        stopping_ = true;
        for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    if (wake) wake();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    // No thread is added once the acceptor has ended.
    for (auto& t : threads_) t.join();
}

}  // namespace wrenfold::testing::http
