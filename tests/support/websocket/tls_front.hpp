#pragma once

// TLS in front of a plain loopback fake: it answers TLS with a certificate
// of a TestCa for "localhost" and relays the bytes to the fake, e.g. an
// https proxy made of a FakeProxy.

#include <cstdint>
#include <memory>

#include "support/http/accept_loop.hpp"
#include "support/websocket/test_ca.hpp"

namespace wrenfold::testing::websocket {

class TlsFront {
  public:
    TlsFront(std::uint16_t upstream_port, std::shared_ptr<const TestCa> ca);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    std::uint16_t port() const { return loop_.port(); }

  private:
    http::AcceptLoop::Close serve(int fd);

    std::uint16_t upstream_port_;
    std::shared_ptr<const TestCa> ca_;
    std::shared_ptr<void> context_;  // asio::ssl::context
    http::AcceptLoop loop_;  // last: it serves once everything above exists
};

}  // namespace wrenfold::testing::websocket
