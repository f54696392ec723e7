#include "skins/game_session.hpp"

#include "config/origins.hpp"
#include "platform/json/value.hpp"
#include "game/authlib_injector/agent.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::skins {

runtime::awaitable<GameSession> game_session(std::string access_token) {
    namespace agent = game::authlib_injector;
    const std::string base = agent::setting(agent::UrlSetting::SkinsApiBaseUrl, agent::default_skins_api_url());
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
