#pragma once

// A forward proxy on the loopback interface: plain HTTP requests in absolute
// form and CONNECT tunnels, with or without basic authentication. It resolves
// made-up host names that nothing else knows, so a request that reaches such a
// host has provably gone through it.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/http/accept_loop.hpp"

namespace wrenfold::testing::http {

class FakeProxy {
  public:
    struct Seen {
        std::string method;
        std::string target;  // absolute URL, or host:port for CONNECT
        std::optional<std::string> proxy_authorization;
        bool admitted = false;
    };

    // With credentials, requests without the matching basic authentication get 407.
    explicit FakeProxy(std::optional<std::pair<std::string, std::string>> credentials = std::nullopt);
    ~FakeProxy();
    FakeProxy(const FakeProxy&) = delete;
    FakeProxy& operator=(const FakeProxy&) = delete;

    std::uint16_t port() const { return loop_.port(); }
    std::string url() const;  // "http://127.0.0.1:PORT"

    // Requests for `host` go to `address` (the port of the request is kept).
    FakeProxy& resolve(std::string host, std::string address = "127.0.0.1");

    std::vector<Seen> requests() const;

  private:
    AcceptLoop::Close serve(int fd);

    std::optional<std::string> expected_authorization_;

    mutable std::mutex mutex_;
    std::map<std::string, std::string> hosts_;
    std::vector<Seen> seen_;
    AcceptLoop loop_;  // last: it starts serving once everything above exists
};

}  // namespace wrenfold::testing::http
