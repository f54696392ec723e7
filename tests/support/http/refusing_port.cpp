#include "support/http/refusing_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/http/socket.hpp"

namespace wrenfold::testing::http {

RefusingPort::RefusingPort(std::string address, std::uint16_t target_port)
    : address_(std::move(address)), target_port_(target_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot bind " + address_);
    }
    // Bound, so that no other socket takes the port, and not listening, so that it refuses.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
    stopping_ = true;
    if (accepting_.joinable()) accepting_.join();
    {
        std::lock_guard g(mutex_);
        for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : relays_) t.join();
    for (const int fd : open_) ::close(fd);
    ::close(fd_);
}

std::string RefusingPort::origin() const {
    return "http://" + address_ + ":" + std::to_string(port_);
}

std::string RefusingPort::url(std::string_view target) const {
    return origin() + std::string(target);
}

void RefusingPort::answer() {
    std::call_once(listening_, [this] {
        if (::listen(fd_, 128) != 0) throw std::runtime_error("cannot listen on the refusing port");
        answering_ = true;
        accepting_ = std::thread([this] { run(); });
    });
}

void RefusingPort::run() {
    while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int upstream = socket::connect_to(address_, target_port_);
        if (upstream < 0) {
            socket::reset(client);
            continue;
        }
        std::lock_guard g(mutex_);
        open_.push_back(client);
        open_.push_back(upstream);
        relays_.emplace_back([client, upstream] {
            socket::relay(client, upstream);
            ::shutdown(client, SHUT_RDWR);
            ::shutdown(upstream, SHUT_RDWR);
        });
    }
}

}  // namespace wrenfold::testing::http
