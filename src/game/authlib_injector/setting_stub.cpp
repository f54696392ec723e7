// Stand-ins until the command line lands

#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "game/authlib_injector/agent.hpp"

namespace wrenfold::game::authlib_injector {

std::string setting(UrlSetting which, std::string_view fallback) {
    std::optional<std::string> value;
    {
        auto config = config::common_config::COMMON_CONFIG->lock();
        const auto& network = config->network_settings;
        value = which == UrlSetting::SkinsApiBaseUrl ? network.skins_api_base_url : network.authlib_injector_url;
    }
    if (!value || value->empty()) return std::string(fallback);
    while (!value->empty() && value->back() == '/') value->pop_back();
    return std::move(*value);
}

std::string default_skins_api_url() {
    return config::origins::join("backend", "/api/v1/skins").value_or("");
}

}  // namespace wrenfold::game::authlib_injector
