/*
 * Builds the request data of two Xbox Live steps. The first factory takes the Microsoft access
 * token, the second takes the user token bought with it, so they are used in that order. body()
 * wraps the properties of either one in the same envelope.
 */
#include "profile/auth/xbox.hpp"

#include <utility>
#include <vector>

namespace wrenfold::profile::auth::xbox {

XboxLiveTokenRequest::XboxLiveTokenRequest(std::string kind, std::string action, std::string relying_party,
                                           std::map<std::string, json::Value> properties)
    : kind(std::move(kind)),
      action(std::move(action)),
      relying_party(std::move(relying_party)),
      properties(std::move(properties)) {}

// The ticket is the access token behind a "d=" prefix: a token abc is sent as d=abc.
XboxLiveTokenRequest XboxLiveTokenRequest::user(const std::string& microsoft_access_token) {
    return {"user",
            "authenticate",
            "http://" + std::string(kXboxDomain),
            {{"AuthMethod", json::Value::string("RPS")},
             {"RpsTicket", json::Value::string("d=" + microsoft_access_token)},
             {"SiteName", json::Value::string("user." + std::string(kXboxDomain))}}};
}

XboxLiveTokenRequest XboxLiveTokenRequest::xsts(const std::string& user_token) {
    return {"xsts",
            "authorize",
            "rp://" + std::string(kMinecraftHost) + "/",
            {{"SandboxId", json::Value::string("RETAIL")},
             {"UserTokens", json::Value::array({json::Value::string(user_token)})}}};
}

// kind and action stay out of the body. The map yields its entries sorted by key, so a user
// request lists AuthMethod, RpsTicket, SiteName.
std::map<std::string, json::Value> XboxLiveTokenRequest::body() const {
    std::vector<json::Value::Member> props;
    for (const auto& [k, v] : properties) props.emplace_back(k, v);
    return {{"Properties", json::Value::object(std::move(props))},
            {"RelyingParty", json::Value::string(relying_party)},
            {"TokenType", json::Value::string("JWT")}};
}

}  // namespace wrenfold::profile::auth::xbox
