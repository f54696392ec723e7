#pragma once

// A DNS server on a loopback UDP port for the name lookup tests: every name
// is unknown (NXDOMAIN) except those it is told to leave unanswered, whose
// queries it takes and never answers, as a DNS server that is down does.
// It serves the system's resolver only where a test has pointed that
// resolver at it (a private network and mount namespace whose resolv.conf
// names it): the machine's own DNS is never asked.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace wrenfold::testing::http {

class FakeDns {
  public:
    // Listens on address:port (port 53 needs the namespace's root).
    explicit FakeDns(std::string address = "127.0.0.1", std::uint16_t port = 53);
    ~FakeDns();
    FakeDns(const FakeDns&) = delete;
    FakeDns& operator=(const FakeDns&) = delete;

    // Queries for `name` (lower case, no final dot) are never answered.
    FakeDns& silent(std::string name);
    // Queries taken so far, those left unanswered, and the unanswered ones
    // the resolver sent again (the same query: its first wait was over).
    std::size_t queries() const { return queries_.load(); }
    std::size_t unanswered() const { return unanswered_.load(); }
    std::size_t sent_again() const { return sent_again_.load(); }
    bool listening() const { return fd_ >= 0; }

  private:
    void run();

    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> queries_{0};
    std::atomic<std::size_t> unanswered_{0};
    std::atomic<std::size_t> sent_again_{0};
    mutable std::mutex mutex_;
    std::set<std::string> silent_;
    std::set<std::string> unanswered_queries_;  // the bytes of each
    std::thread thread_;
};

}  // namespace wrenfold::testing::http
