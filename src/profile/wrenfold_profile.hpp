#pragma once

// The one account of the launcher's own backend, with its session tokens.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/date_time.hpp"
#include "platform/json/codec.hpp"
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

// The backend account's access token while it is valid for more than 60 s,
// else none (also when no backend account is signed in). Never throws.
boost::asio::awaitable<std::optional<std::string>> access_token();

// Whether the account list holds a backend account, usable token or not.
bool is_signed_in();

}  // namespace wrenfold::profile::wrenfold_profile

namespace wrenfold::profile {
using wrenfold_profile::WrenfoldAccount;
using wrenfold_profile::WrenfoldProfile;
using wrenfold_profile::WrenfoldSession;
}  // namespace wrenfold::profile
