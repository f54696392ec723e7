#pragma once

// The launcher's one shared HTTP client, built from the network settings:
// a 30-second connect time-out and the user's proxy.

#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/net/client.hpp"

namespace wrenfold::config::common_config {
struct ProxySettings;
}

namespace wrenfold::util::http {

using wrenfold::net::Client;
using wrenfold::net::ClientBuilder;

// A client together with the reason the proxy of the settings it was built
// from could not be used (it then goes direct or through the environment's
// proxies), so that a proxy check can say so instead of quietly going direct.
struct CheckedClient {
    Client client;
    std::optional<std::string> proxy_problem;
};

// A reader-writer lock around the shared client handle.
class SharedClient {
  public:
    // A copy of the handle; the first call builds the client (once, also
    // under concurrent first use).
    Client get();
    CheckedClient get_checked();
    // Swaps in `client`; handles already taken keep the old one.
    void replace(Client client, std::optional<std::string> proxy_problem = std::nullopt);

  private:
    std::shared_mutex mutex_;
    std::optional<CheckedClient> client_;
};

inline SharedClient HTTP_CLIENT;

Client get_http_client();
// The shared client and what was wrong with its proxy setting, if anything.
CheckedClient get_checked_http_client();

// Builds a client from the current settings (outside any lock of the shared
// handle) and swaps it in. Saving the settings ends with this.
void replace_http_client();

// A client from the current settings. Never fails: a client that cannot be
// built gives one with the library's defaults.
Client build_http_client();

// Like build_http_client, but redirects are never followed.
Client build_oauth_http_client();

// The per-request time-out: `request_timeout` seconds, 10 when it is 0.
std::chrono::nanoseconds configured_timeout();

config::common_config::ProxySettings current_proxy_settings();

// Sends `request` and reads the whole body; `timeout` bounds the wait for
// the head (from the moment the transfer starts) and each silence of the
// body, never the whole answer, so a long document over a slow link still
// arrives. Nothing when either passed, in which case the transfer is
// abandoned. Cancelling the caller cancels the request. Kept by the transfer
// thread (Request::head_within, Request::silence): the wait costs no timer.
wrenfold::net::awaitable<std::optional<wrenfold::net::Response>> send_within(
    const Client& client, wrenfold::net::Request request, std::chrono::nanoseconds timeout);

// Sends `request` and waits for the head of the final response only, under
// the same limits as send_within; the body is left to the caller's stream
// (dropping it abandons the transfer), whose silences `timeout` still bounds.
wrenfold::net::awaitable<std::optional<wrenfold::net::StreamedResponse>> open_within(
    const Client& client, wrenfold::net::Request request, std::chrono::nanoseconds timeout);

// Why the proxy that `settings` configure cannot be used ("the proxy \"a b\"
// cannot be used: the proxy host is not a host name"), or nothing when they
// configure none or a usable one.
std::optional<std::string> proxy_problem(const config::common_config::ProxySettings& settings);

// The builder with the configured proxy added, or unchanged when the settings
// name none or one that cannot be used (then the environment's proxies stay
// in force and one warning gives proxy_problem's text).
ClientBuilder apply_proxy_settings(ClientBuilder builder,
                                   const config::common_config::ProxySettings& settings);

}  // namespace wrenfold::util::http
