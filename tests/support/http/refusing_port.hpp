#pragma once

// A port on a loopback address that refuses every connection (nothing
// listens on it: the kernel answers with a reset, ECONNREFUSED) until the
// test calls answer(); from then on each connection is relayed to a fake
// on another port of the same address. For a host that cannot be reached
// and then can, at a point the test chooses rather than after a time.
//
//   ScriptedServer server;
//   RefusingPort port(server.address(), server.port());
//   ... a download of port.url("/a.jar") is refused ...
//   port.answer();  // the next attempt reaches `server`

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wrenfold::testing::http {

class RefusingPort {
  public:
    RefusingPort(std::string address, std::uint16_t target_port);
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const;                      // "http://ADDRESS:PORT"
    std::string url(std::string_view target) const;  // origin() + target

    // Starts answering; any thread, any number of times.
    void answer();
    bool answering() const { return answering_.load(); }

  private:
    void run();

    std::string address_;
    std::uint16_t target_port_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> answering_{false};
    std::atomic<bool> stopping_{false};
    std::once_flag listening_;
    std::thread accepting_;
    std::mutex mutex_;
    std::vector<int> open_;  // both ends of every relayed connection
    std::vector<std::thread> relays_;
};

}  // namespace wrenfold::testing::http
