/*
 * Trades an access token for a GameSession by posting to the skins service, whose address comes
 * from the settings or else from the backend origin.
 */
#include "skins/game_session.hpp"

#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "platform/json/value.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::skins {

std::string skins_api_url() {
    config::common_config::OptionalString value =
        config::common_config::COMMON_CONFIG->lock()->network_settings.skins_api_base_url;
    return config::common_config::base_url_or(value, config::origins::join("backend", "/api/v1/skins").value_or(""));
}

runtime::awaitable<GameSession> game_session(std::string access_token) {
    const std::string base = skins_api_url();
    // The base is empty when neither a setting nor a backend origin exists; stopping here avoids a
    // request to a URL without a host.
    if (base.empty()) throw config::origins::NotConfigured("backend");
    util::http::ApiRequest request("POST", base + "/public/skins/me/session");
    request.context = "skins: game session";
    co_return co_await std::move(request)
        .bearer(std::move(access_token))
        .json_body(json::Value::object())
        .carries_credentials()
        .json<GameSession>();
}

}  // namespace wrenfold::skins
