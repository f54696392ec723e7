#pragma once

// The launcher-backend skins service's game session: the name, player id and
// access token a backend account starts the game with.

#include <string>
#include <string_view>
#include <tuple>

#include "platform/json/codec.hpp"
#include "platform/runtime/task.hpp"

namespace wrenfold::skins {

struct GameSession {
    std::string uuid;
    std::string name;
    std::string access_token;
    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "GameSession";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&GameSession::uuid>("uuid").required(), field<&GameSession::name>("name").required(),
                          field<&GameSession::access_token>("access_token").required()};
    }
};

// The skins API root: the skins_api_base_url setting without its trailing
// "/" characters, else the backend origin + "/api/v1/skins"; empty when
// neither names one.
std::string skins_api_url();

// POST <skins API>/public/skins/me/session with the bearer token and {}.
// Throws util::http::ApiError.
runtime::awaitable<GameSession> game_session(std::string access_token);

}  // namespace wrenfold::skins
