#pragma once

// A forward proxy on the loopback interface: plain HTTP requests in absolute
// form and CONNECT tunnels, with or without basic authentication. It resolves
// made-up host names that nothing else knows, so a request that reaches such a
// host has provably gone through it.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

    std::uint16_t port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:PORT"

    // Requests for `host` go to `address` (the port of the request is kept).
    FakeProxy& resolve(std::string host, std::string address = "127.0.0.1");

    std::vector<Seen> requests() const;

  private:
    void accept_loop();
    void serve(int fd);

    std::optional<std::string> expected_authorization_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::map<std::string, std::string> hosts_;
    std::vector<Seen> seen_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace wrenfold::testing::http
