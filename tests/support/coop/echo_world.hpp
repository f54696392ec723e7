#pragma once

// A loopback listener that echoes every connection and half-closes after
// the peer did: the LAN world of the tunnel tests.

#include <cstdint>

#include "support/http/accept_loop.hpp"

namespace wrenfold::testing::coop {

class EchoWorld {
  public:
    EchoWorld();
    ~EchoWorld();
    std::uint16_t port() const { return loop_.port(); }
    std::size_t connections() const { return loop_.connections(); }
    // Stops listening (and ends the open connections).
    void stop() { loop_.stop(); }

  private:
    http::AcceptLoop loop_;
};

}  // namespace wrenfold::testing::coop
