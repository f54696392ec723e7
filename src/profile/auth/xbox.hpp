#pragma once

// The request of one Xbox Live call: the user token bought with a Microsoft
// access token, or the XSTS token bought with the user token.

#include <map>
#include <string>

#include "platform/json/value.hpp"

namespace wrenfold::profile::auth::xbox {

// The Xbox Live authentication domain and the Minecraft services host, as
// the services name themselves in request bodies (not where they are reached).
inline constexpr std::string_view kXboxDomain = "auth.xboxlive.com";
inline constexpr std::string_view kMinecraftHost = "api.minecraftservices.com";

struct XboxLiveTokenRequest {
    std::string kind;    // "user" or "xsts": first host label and first path segment
    std::string action;  // "authenticate" or "authorize"
    std::string relying_party;
    std::map<std::string, json::Value> properties;  // written in ascending key order

    XboxLiveTokenRequest(std::string kind, std::string action, std::string relying_party,
                         std::map<std::string, json::Value> properties);

    static XboxLiveTokenRequest user(const std::string& microsoft_access_token);
    static XboxLiveTokenRequest xsts(const std::string& user_token);

    // "Properties", "RelyingParty" and "TokenType" = "JWT".
    std::map<std::string, json::Value> body() const;
};

}  // namespace wrenfold::profile::auth::xbox
