#pragma once

// An HTTP/2 server over TLS on a loopback address (ALPN "h2" only, a
// certificate of a TestCa), for tests that need streams multiplexed on one
// connection. Each path is answered by its handler, which runs on a thread
// of its own per request, so a handler may wait for other requests of the
// same connection; the answer carries the handler reply's status, headers
// and body (its faults and delays are not played).
//
//   H2Server server;
//   server.handle("/file", [](const CapturedRequest&) { return Reply::text("x"); });
//   auto client = net::ClientBuilder().ca_file(server.ca_file()).build();

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/http/accept_loop.hpp"
#include "support/http/scripted_server.hpp"
#include "support/websocket/test_ca.hpp"

namespace wrenfold::testing::http {

class H2Server {
  public:
    using Handler = ScriptedServer::Handler;

    explicit H2Server(std::shared_ptr<const websocket::TestCa> ca = std::make_shared<websocket::TestCa>());
    ~H2Server();
    H2Server(const H2Server&) = delete;
    H2Server& operator=(const H2Server&) = delete;

    std::string url(std::string_view target) const;  // "https://127.0.0.1:PORT" + target
    const std::filesystem::path& ca_file() const { return ca_->ca_file(); }
    std::size_t connections() const { return loop_.connections(); }

    // Requests for another path get 404. A handler must return once the
    // server stops (wait with a time-out).
    H2Server& handle(std::string path, Handler handler);

  private:
    AcceptLoop::Close serve(int fd);
    Handler handler_for(const std::string& path) const;

    std::shared_ptr<const websocket::TestCa> ca_;
    std::shared_ptr<void> context_;  // SSL_CTX
    mutable std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    AcceptLoop loop_;  // last: it serves once everything above exists
};

}  // namespace wrenfold::testing::http
