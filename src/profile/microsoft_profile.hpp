#pragma once

// A Microsoft account: the Minecraft profile it plays as, its Minecraft
// services token and its Microsoft OAuth tokens.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/date_time.hpp"
#include "platform/error.hpp"
#include "platform/json/codec.hpp"
#include "model/mojang_account_info.hpp"
#include "platform/uuid.hpp"
#include "profile/auth_profile.hpp"

namespace wrenfold::oauth2 {
struct TokenResponse;
}
namespace wrenfold::profile::auth::minecraft {
struct MinecraftToken;
}

namespace wrenfold::profile::microsoft_profile {

// The Minecraft services token, also the game's access token.
struct MinecraftToken {
    std::string access_token;
    DateTime expires_at;

    static constexpr std::string_view json_name = "MinecraftToken";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&MinecraftToken::access_token>("access_token").required(),
                          field<&MinecraftToken::expires_at>("expires_at").required()};
    }
};

struct MicrosoftToken {
    std::string access_token;
    std::string refresh_token;
    DateTime expires_at;

    static constexpr std::string_view json_name = "MicrosoftToken";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&MicrosoftToken::access_token>("access_token").required(),
                          field<&MicrosoftToken::refresh_token>("refresh_token").required(),
                          field<&MicrosoftToken::expires_at>("expires_at").required()};
    }
};

// A refresh that did not give usable tokens. `network` tells a failure to
// reach the services (worth trying again later) from a refusal.
class RefreshFailure : public Error {
  public:
    // `cause` is the failure's class (classify), kept for the page. A
    // refusal (not a network failure) of `account`'s refresh names the
    // account and goes with the page's sentence that says to sign in to it
    // again: trying again later would be refused the same way.
    RefreshFailure(std::string message, bool network, ErrorClass cause = {}, std::string_view account = {})
        : Error(std::move(message),
                network || account.empty()
                    ? cause
                    : with_reason(cause, error_reason("err.account.signInAgain", {account}))),
          network_(network) {
        if (!network) set_subject(std::string(account));
    }
    bool network() const { return network_; }

  private:
    bool network_;
};

struct MicrosoftProfile {
    std::string username;
    Uuid unique_id;
    MinecraftToken minecraft_token;
    MicrosoftToken microsoft_token;
    std::vector<wrenfold::model::mojang_account_info::MojangSkin> skins;
    bool invalid_token = false;
    std::int64_t played_time = 0;
    DateTime created_at;
    std::optional<DateTime> last_played;

    // The account of a finished sign-in: fetches the Minecraft profile with
    // the login's token. Both expiry times are taken from the login's
    // lifetime. Throws ApiError, or Error when the token reply has no
    // refresh token.
    static boost::asio::awaitable<MicrosoftProfile> make(const oauth2::TokenResponse& token,
                                                         const auth::minecraft::MinecraftToken& login);

    // Refreshes the Microsoft tokens and logs in to the Minecraft services
    // again; on success this copy holds the new tokens and is no longer
    // marked invalid. Throws RefreshFailure; writes nothing to the document.
    boost::asio::awaitable<void> refresh();

    // A copy whose token values are empty (the expiry times stay): the form
    // that reaches the user interface.
    MicrosoftProfile redacted() const;
    AuthProfile auth_profile() const;

    static constexpr std::string_view json_name = "MicrosoftProfile";
    static constexpr auto json_fields() {
        using json::field;
        using P = MicrosoftProfile;
        return std::tuple{field<&P::username>("username").required(),
                          field<&P::unique_id>("unique_id").required(),
                          field<&P::minecraft_token>("minecraft_token").required(),
                          field<&P::microsoft_token>("microsoft_token").required(),
                          field<&P::skins>("skins").required(),
                          field<&P::invalid_token>("invalid_token").required(),
                          field<&P::played_time>("played_time").required(),
                          field<&P::created_at>("created_at").required(),
                          field<&P::last_played>("last_played")};
    }
};

}  // namespace wrenfold::profile::microsoft_profile

namespace wrenfold::profile {
using microsoft_profile::MicrosoftProfile;
using microsoft_profile::MicrosoftToken;
}  // namespace wrenfold::profile
