#pragma once

// A SOCKS proxy on the loopback interface: SOCKS 4 and 4a, and SOCKS 5 with
// or without user name and password. Like FakeProxy it resolves made-up host
// names, so a connection that reaches one has gone through it.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http/accept_loop.hpp"

namespace wrenfold::testing::http {

class SocksProxy {
  public:
    struct Seen {
        int version = 0;    // 4 or 5
        std::string host;   // a name (4a, 5 with a domain) or an address as sent
        bool by_name = false;
        std::uint16_t port = 0;
        std::string user;   // SOCKS 4 user id or SOCKS 5 user name
        bool admitted = false;
    };

    // With credentials, SOCKS 5 clients must authenticate with them.
    explicit SocksProxy(std::optional<std::pair<std::string, std::string>> credentials = std::nullopt);
    ~SocksProxy();
    SocksProxy(const SocksProxy&) = delete;
    SocksProxy& operator=(const SocksProxy&) = delete;

    std::uint16_t port() const { return loop_.port(); }
    // scheme + "://127.0.0.1:PORT", e.g. url("socks5h").
    std::string url(std::string_view scheme) const;

    // Connections to `host` go to `address`.
    SocksProxy& resolve(std::string host, std::string address = "127.0.0.1");

    std::vector<Seen> requests() const;

  private:
    AcceptLoop::Close serve(int fd);

    std::optional<std::pair<std::string, std::string>> credentials_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> hosts_;
    std::vector<Seen> seen_;
    AcceptLoop loop_;  // last: it starts serving once everything above exists
};

}  // namespace wrenfold::testing::http
