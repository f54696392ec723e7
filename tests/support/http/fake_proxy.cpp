#include "support/http/fake_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/base64/base64.hpp"
#include "support/http/socket.hpp"

namespace wrenfold::testing::http {
namespace {

std::pair<std::string, std::uint16_t> split_authority(std::string_view authority,
                                                      std::uint16_t default_port) {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || authority.find(']', colon) != std::string_view::npos)
        return {std::string(authority), default_port};
    return {std::string(authority.substr(0, colon)),
            static_cast<std::uint16_t>(std::stoul(std::string(authority.substr(colon + 1))))};
}

}  // namespace

FakeProxy::FakeProxy(std::optional<std::pair<std::string, std::string>> credentials)
    : expected_authorization_(credentials ? std::optional<std::string>("Basic " + base64::encode(
                                                credentials->first + ":" + credentials->second))
                                          : std::nullopt),
      loop_("127.0.0.1", [this](int fd) { return serve(fd); }) {}

FakeProxy::~FakeProxy() {
    loop_.stop();
}

std::string FakeProxy::url() const {
    return fmt::format("http://127.0.0.1:{}", port());
}

FakeProxy& FakeProxy::resolve(std::string host, std::string address) {
    std::lock_guard g(mutex_);
    hosts_[std::move(host)] = std::move(address);
    return *this;
}

std::vector<FakeProxy::Seen> FakeProxy::requests() const {
    std::lock_guard g(mutex_);
    return seen_;
}

AcceptLoop::Close FakeProxy::serve(int fd) {
    int upstream = -1;
    const auto finish = [&] {
        if (upstream >= 0) loop_.close(upstream);
        return AcceptLoop::Close::Orderly;
    };
    std::string buffer;
    const auto raw = socket::read_head(fd, buffer);
    const auto head = raw ? socket::parse_head(*raw) : std::nullopt;
    if (!head) return finish();

    Seen seen{head->method, head->target, head->header("proxy-authorization"), false};
    seen.admitted = !expected_authorization_ || seen.proxy_authorization == expected_authorization_;
    {
        std::lock_guard g(mutex_);
        seen_.push_back(seen);
    }
    const auto answer = [&](std::string_view status, std::string_view extra = {}) {
        socket::send_all(fd, fmt::format("HTTP/1.1 {}\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n",
                                         status, extra));
    };
    if (!seen.admitted) {
        answer("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"fake\"\r\n");
        return finish();
    }

    const bool tunnel = head->method == "CONNECT";
    std::string authority = head->target, path = "/";
    if (!tunnel) {
        const auto scheme_end = head->target.find("://");
        if (scheme_end == std::string::npos) {
            answer("400 Bad Request");
            return finish();
        }
        const auto start = scheme_end + 3;
        const auto slash = head->target.find('/', start);
        authority =
            head->target.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash != std::string::npos) path = head->target.substr(slash);
    }
    auto [host, port] = split_authority(authority, 80);
    std::string address = host;
    {
        std::lock_guard g(mutex_);
        if (const auto it = hosts_.find(host); it != hosts_.end()) address = it->second;
    }
    upstream = socket::connect_to(address, port);
    if (upstream >= 0) loop_.track(upstream);
    if (upstream < 0) {
        answer("502 Bad Gateway");
        return finish();
    }

    if (tunnel) {
        socket::send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
        // One request per connection keeps the relay simple.
        std::string forward = fmt::format("{} {} {}\r\n", head->method, path, head->version);
        for (const auto& [n, v] : head->headers) {
            if (socket::iequals(n, "proxy-authorization") || socket::iequals(n, "proxy-connection") ||
                socket::iequals(n, "connection"))
                continue;
            forward += fmt::format("{}: {}\r\n", n, v);
        }
        forward += "Connection: close\r\n\r\n";
        if (!socket::send_all(upstream, forward)) return finish();
    }
    if (!buffer.empty() && !socket::send_all(upstream, buffer)) return finish();
    socket::relay(fd, upstream);
    return finish();
}

}  // namespace wrenfold::testing::http
