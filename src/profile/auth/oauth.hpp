#pragma once

// The Microsoft sign-in through the browser: a loopback listener bound at
// start-up, the authorize address with PKCE and a random state, and the
// finishing of a sign-in when the browser comes back to the listener.
// Also the refresh of Microsoft tokens.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/json/codec.hpp"
#include "platform/oauth2.hpp"
#include "platform/sync/guarded.hpp"
#include "util/loopback_http/loopback_http.hpp"

namespace wrenfold::profile::auth::oauth {

// The listener's port: 25000 until start_server has bound one.
inline sync::Guarded<std::uint16_t> PORT{static_cast<std::uint16_t>(25000)};
// The state and PKCE verifier of the sign-in last prepared.
inline sync::Guarded<std::optional<std::string>> PENDING_CSRF_STATE;
inline sync::Guarded<std::optional<std::string>> PENDING_PKCE_VERIFIER;

inline constexpr std::string_view kBuiltInClientId = "7c1a9f04-e2b6-4d73-a0f8-3b6e12c90d57";

// Binds 127.0.0.1 on the first free port from PORT up to 65000 and starts
// the accept loop on the runtime. Failures are logged, never thrown.
void start_server();

// Prepares one sign-in (replacing any pending one) and returns its
// authorize address.
std::string oauth_login();

// The "network_settings.microsoft_client_id" setting when set and not
// empty, else the built-in application id.
std::string get_client_id();

// The OAuth client with the Microsoft endpoints and the redirect address of PORT.
oauth2::Client build_client();

// Serves one accepted connection: one read (given up after the silent
// connection time-out), one answer, closed.
boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket socket);

// The status line and page for one redirect. Only a request with the
// pending state ends the pending sign-in.
boost::asio::awaitable<std::pair<std::string, std::string>> handle_callback(util::loopback_http::Callback callback);

// From the authorization code to the stored and selected account. Throws
// Error with the reason; the text holds no token.
boost::asio::awaitable<void> complete_login(std::string code);

// The reply of a token refresh: a token reply whose "expires_in" and
// "refresh_token" the refresh itself insists on.
using RefreshTokenResponse = oauth2::TokenResponse;

// POST "/oauth20_token.srf" with grant_type=refresh_token. Throws ApiError.
boost::asio::awaitable<RefreshTokenResponse> refresh_token(std::string stored_refresh_token);

// How long a connection may stay silent before it is closed (tests shorten it).
void TEST_set_silent_connection_timeout(std::chrono::milliseconds timeout);

}  // namespace wrenfold::profile::auth::oauth
