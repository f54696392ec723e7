#pragma once

// The one account of the launcher's own backend: its record, the browser
// sign-in, sign-out, and the only way to its access token.
//
// For the other subsystems (game launch, skins, co-op, social):
//
//   if (auto token = co_await profile::wrenfold_profile::access_token())
//       request = std::move(request).bearer(*token);   // signed in, token usable
//   else
//       ...                                             // treat as signed out
//
//   profile::wrenfold_profile::is_signed_in();          // no token check, no wait
//   profile::wrenfold_profile::current_account();       // the WrenfoldAccount, if any
//
// A change of the account is announced as "wrenfold:changed" (the
// WrenfoldAccount, or null) and runs the hook of on_account_changed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <boost/asio/awaitable.hpp>

#include "platform/date_time.hpp"
#include "platform/json/codec.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/uuid.hpp"
#include "profile/auth_profile.hpp"

namespace wrenfold::profile::wrenfold_profile {

struct WrenfoldSession {
    std::optional<std::string> access_token;
    std::optional<DateTime> access_token_expires_at;
    std::optional<std::string> refresh_token;
    std::optional<DateTime> refresh_token_expires_at;

    // Without either token; the expiry times do not count.
    bool empty() const { return !access_token && !refresh_token; }

    static constexpr std::string_view json_name = "WrenfoldSession";
    static constexpr auto json_fields() {
        using json::field;
        using S = WrenfoldSession;
        return std::tuple{field<&S::access_token>("access_token"),
                          field<&S::access_token_expires_at>("access_token_expires_at"),
                          field<&S::refresh_token>("refresh_token"),
                          field<&S::refresh_token_expires_at>("refresh_token_expires_at")};
    }
};

struct WrenfoldProfile {
    std::string username;
    Uuid unique_id;
    std::int64_t played_time = 0;
    DateTime created_at;
    std::optional<DateTime> last_played;
    std::optional<std::string> email;
    WrenfoldSession session;

    // A copy without the session (no token, no expiry).
    WrenfoldProfile redacted() const;
    // The game gets no access token from a backend account.
    AuthProfile auth_profile() const;

    static constexpr std::string_view json_name = "WrenfoldProfile";
    static constexpr auto json_fields() {
        using json::field;
        using P = WrenfoldProfile;
        return std::tuple{field<&P::username>("username").required(), field<&P::unique_id>("unique_id").required(),
                          field<&P::played_time>("played_time").required(),
                          field<&P::created_at>("created_at").required(), field<&P::last_played>("last_played"),
                          field<&P::email>("email"), field<&P::session>("session").omit_if_empty()};
    }
};

// What the rest of the system sees of the signed-in backend account.
struct WrenfoldAccount {
    std::string id;
    std::string nickname;
    std::optional<std::string> email;

    static WrenfoldAccount of(const WrenfoldProfile& p) { return {p.unique_id.to_string(), p.username, p.email}; }

    static constexpr std::string_view json_name = "WrenfoldAccount";
    static constexpr auto json_fields() {
        using json::field;
        using A = WrenfoldAccount;
        return std::tuple{field<&A::id>("id"), field<&A::nickname>("nickname"), field<&A::email>("email")};
    }
};

// The reply of the auth service to a token request (code exchange, refresh).
struct TokenResponse {
    std::string access_token;
    DateTime expires_at;
    std::string refresh_token;
    DateTime refresh_token_expires_at;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "TokenResponse";
    static constexpr auto json_fields() {
        using json::field;
        using T = TokenResponse;
        return std::tuple{field<&T::access_token>("accessToken").required(),
                          field<&T::expires_at>("expiresAt").required(),
                          field<&T::refresh_token>("refreshToken").required(),
                          field<&T::refresh_token_expires_at>("refreshTokenExpiresAt").required()};
    }
};

// The reply of GET "/me".
struct MeResponse {
    std::string nickname;
    std::optional<std::string> email;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "MeResponse";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&MeResponse::nickname>("nickname").required(),
                          field<&MeResponse::email>("email")};
    }
};

inline constexpr std::string_view kClientId = "wrenfold-launcher";
// Names every request to the auth service in its error texts.
inline constexpr std::string_view kRequestLabel = "Wrenfold account";

// The authorize address of a browser sign-in waiting for its callback.
inline sync::Guarded<std::optional<std::string>> PENDING_LOGIN_URL;

// The auth service: the "network_settings.wrenfold_base_url" setting without
// trailing "/" when set and not empty, else the "backend" origin followed by
// "/api/v1/auth". Throws config::origins::NotConfigured when neither exists.
std::string base_url();

// The account id: the UUID in the "sub" claim of an access token (a JWT).
std::optional<Uuid> subject_of(std::string_view access_token);

WrenfoldAccount account_of(const WrenfoldProfile& profile);

// Sets what runs on every change of the account, before "wrenfold:changed"
// is sent: set once at start-up by the code that wires the modules, so that
// what follows the account (the lobby) is not this module's to know. The
// hook must not block; it replaces any hook set before.
void on_account_changed(std::function<void()> hook);

// Runs the account-change hook and sends "wrenfold:changed" to the main
// window (dropped while there is none).
void emit_changed(const std::optional<WrenfoldAccount>& account);

// True while the account list holds a backend account (tokens not looked at).
bool is_signed_in();

// The signed-in backend account, without refreshing anything.
std::optional<WrenfoldAccount> current_account();

// The commands. wrenfold_login throws Error with the user-facing text;
// the other two never fail.
boost::asio::awaitable<WrenfoldAccount> wrenfold_login();
boost::asio::awaitable<std::optional<WrenfoldAccount>> wrenfold_account();
boost::asio::awaitable<void> wrenfold_logout();

// The stored access token while it is valid for more than another 60 seconds.
std::optional<std::string> live_access_token();

// A usable access token, refreshed first when it is no longer live (one
// refresh at a time in the process, none for 60 seconds after one failed);
// none when there is no backend session. A refresh token that has expired or
// that the service rejects signs the account out. Never fails.
boost::asio::awaitable<std::optional<std::string>> access_token();

// Removes the backend account without telling the service.
void sign_out_locally();

// Reads the legacy "identity.json" beside "profiles.json". A usable session
// is handed to `adopt`, which answers whether it saved the account. The file
// is deleted once it has been read, unless `adopt` answered false (so that
// nothing is lost). Logs; never fails.
std::optional<WrenfoldProfile> take_legacy_session(const std::function<bool(const WrenfoldProfile&)>& adopt);

// Tests: the time the browser has to come back, and how long one connection
// may take to send its request.
void TEST_set_callback_limits(std::chrono::milliseconds wait, std::chrono::milliseconds read);
// Tests: the time of the last failed refresh.
void TEST_set_last_refresh_failure(std::optional<DateTime> at);

}  // namespace wrenfold::profile::wrenfold_profile

namespace wrenfold::profile {
using wrenfold_profile::WrenfoldAccount;
using wrenfold_profile::WrenfoldProfile;
using wrenfold_profile::WrenfoldSession;
}  // namespace wrenfold::profile
