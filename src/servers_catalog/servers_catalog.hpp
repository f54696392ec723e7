#pragma once

// The backend's catalogue of game servers: one page of the list, a server's
// details and its rules. The answers pass through as the service sent them;
// only the list is narrowed to its two envelope keys. Nothing is cached.

#include <string>
#include <string_view>
#include <vector>

#include "ipc/command.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::servers_catalog {

// One page of the list.
struct ServerPage {
    std::vector<json::Value> content;  // the servers, untouched
    json::Value page;                  // the service's page information, or null

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "ServerPage";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&ServerPage::content>("content"), field<&ServerPage::page>("page")};
    }
};

// The catalogue base (the setting `servers_base_url`, else the backend's
// "/api/v1/servers", without trailing "/"), "/", then `path`. Throws
// config::origins::NotConfigured when neither exists.
std::string endpoint(std::string_view path);

void register_commands(ipc::CommandTable& t);

}  // namespace wrenfold::servers_catalog
