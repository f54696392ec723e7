#pragma once

// The Xbox Live, XSTS and Minecraft services login: a Microsoft access token
// becomes a Minecraft services access token. Every request is
// credential-marked; refusals carry short English hints.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/json/codec.hpp"
#include "profile/auth/xbox.hpp"

namespace wrenfold::profile::auth::minecraft {

struct UhsStruct {
    std::string uhs;
    static constexpr std::string_view json_name = "UhsStruct";
    static constexpr auto json_fields() { return std::tuple{json::field<&UhsStruct::uhs>("uhs").required()}; }
};

struct DisplayClaims {
    std::vector<UhsStruct> xui;
    static constexpr std::string_view json_name = "DisplayClaims";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&DisplayClaims::xui>("xui").required()};
    }
};

// The reply of both Xbox Live calls.
struct TokenResponse {
    std::string issue_instant;
    std::string not_after;
    std::string token;
    DisplayClaims display_claims;

    static constexpr std::string_view json_name = "TokenResponse";
    static constexpr auto json_fields() {
        using json::field;
        using T = TokenResponse;
        return std::tuple{field<&T::issue_instant>("IssueInstant").required(),
                          field<&T::not_after>("NotAfter").required(), field<&T::token>("Token").required(),
                          field<&T::display_claims>("DisplayClaims").required()};
    }
};

struct XboxLiveToken {
    std::string token;
    std::string user_hash;
};

// What an Xbox Live refusal says about itself.
struct XstsError {
    std::optional<std::int64_t> xerr;
    static constexpr std::string_view json_name = "XstsError";
    static constexpr auto json_fields() { return std::tuple{json::field<&XstsError::xerr>("XErr")}; }
};

// The Minecraft services login reply.
struct MinecraftToken {
    std::string username;
    std::string access_token;
    std::int32_t expires_in = 0;  // seconds

    static constexpr std::string_view json_name = "MinecraftToken";
    static constexpr auto json_fields() {
        using json::field;
        using T = MinecraftToken;
        return std::tuple{field<&T::username>("username").required(),
                          field<&T::access_token>("access_token").required(),
                          field<&T::expires_in>("expires_in").required()};
    }

    // One Xbox Live call. Throws ApiError, or Error for a reply without a user hash.
    static boost::asio::awaitable<XboxLiveToken> get_credentials(xbox::XboxLiveTokenRequest request);
    // The Minecraft services login with the XSTS result. Throws ApiError.
    static boost::asio::awaitable<MinecraftToken> login_with_xbox(XboxLiveToken xsts);
    // User token, XSTS token, Minecraft login, one after the other; the first
    // failure is thrown as it is.
    static boost::asio::awaitable<MinecraftToken> login_with_microsoft(std::string microsoft_access_token);
};

std::optional<std::string> xbox_hint(std::uint16_t status, std::string_view body);
std::optional<std::string> minecraft_login_hint(std::uint16_t status, std::string_view body);

}  // namespace wrenfold::profile::auth::minecraft
