#pragma once

// The accept loop of the loopback fakes: a listening socket on a loopback
// address and a free port, one thread per connection, and a stop that ends
// every blocked read so that the fake can be destroyed at any moment.
//
//   AcceptLoop loop_{"127.0.0.1", [this](int fd) { return serve(fd); }};
//   ~Fake() { loop_.stop(); }  // before the members that serve() uses go

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wrenfold::testing::http {

class AcceptLoop {
  public:
    // How the loop ends a connection once its handler returns.
    enum class Close { Orderly, Reset };
    // Serves one connection; the loop closes `fd` after it returns.
    using Serve = std::function<Close(int fd)>;

    // Whether the connections go through the ShapedLink in force when each
    // is accepted (support/http/shaped_link.hpp); a relay of its own is Off.
    enum class Shaping { Link, Off };

    // `backlog`: as socket::listen_on.
    AcceptLoop(std::string address, Serve serve, Shaping shaping = Shaping::Link, int backlog = 128);
    ~AcceptLoop();
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    std::size_t connections() const { return connections_.load(); }
    // No connection open, none waiting to be accepted: whatever a client that
    // has gone sent before it went has been served.
    bool idle() const;
    // Set once stop() has begun; handlers waiting on something check it.
    const std::atomic<bool>& stopping() const { return stopping_; }

    // A socket of a handler (an upstream connection) that stop() must shut
    // down too; the handler closes it with close().
    void track(int fd);
    void close(int fd, Close how = Close::Orderly);

    // Stops accepting, runs `wake` (to release handlers waiting on the owner's
    // conditions), shuts down every tracked socket and joins every thread.
    // Later calls do nothing.
    void stop(const std::function<void()>& wake = {});

  private:
    void run();

    // One accepted connection, carried through the shaped link when one is in force.
    void serve_accepted(int fd);

    std::string address_;
    Serve serve_;
    Shaping shaping_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    bool stopped_ = false;

    mutable std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace wrenfold::testing::http
