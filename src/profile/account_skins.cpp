#include "profile/account_skins.hpp"

#include "config/origins.hpp"
#include "ipc/command.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"
#include "profile/profiles_manager.hpp"
#include "profile/skin_library/skin_library.hpp"
#include "profile/token_upkeep.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::profile::account_skins {

namespace asio = boost::asio;
using wrenfold::model::mojang_account_info::MojangAccountInfo;
using util::http::ApiRequest;

namespace {

// One attempt with the Minecraft token: every request of these commands.
ApiRequest services_request(std::string method, std::string_view path, std::string label, std::string token) {
    ApiRequest request = ApiRequest(std::move(method), config::origins::require("minecraft_services") + std::string(path))
                             .bearer(std::move(token));
    request.context = std::move(label);
    return request;
}

asio::awaitable<std::string> read_image(std::string path) {
    auto read = [path] { return paths::read_file(path); };
    co_return co_await runtime::spawn_blocking(std::move(read));
}

bool is_slim(const std::optional<std::string>& variant) {
    if (!variant || variant->size() != 4) return false;
    static constexpr std::string_view kSlim = "slim";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = (*variant)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kSlim[i]) return false;
    }
    return true;
}

asio::awaitable<SkinTextures> account_get_textures(Uuid uuid) {
    const std::string token = co_await microsoft_access_token(uuid);
    ApiRequest request = services_request("GET", "/minecraft/profile", "Fetch Minecraft profile", token);
    const MojangAccountInfo info = co_await std::move(request).json<MojangAccountInfo>();
    co_return textures_of(info);
}

asio::awaitable<void> account_set_skin(Uuid uuid, std::string skin, std::string variant) {
    const std::string token = co_await microsoft_access_token(uuid);
    const json::Value body = json::Value::object({{"url", json::Value::string(skin)},
                                                  {"variant", json::Value::string(variant)}});
    ApiRequest request = services_request("POST", "/minecraft/profile/skins", "Set skin", token).json_body(body);
    co_await std::move(request).ignore();
    profiles_manager::forget_textures(uuid);
}

asio::awaitable<void> upload_file(Uuid uuid, std::string path, std::string variant) {
    const std::string token = co_await microsoft_access_token(uuid);
    std::string image = co_await read_image(std::move(path));
    co_await profiles_manager::upload_skin_bytes(token, std::move(image), std::move(variant));
    profiles_manager::forget_textures(uuid);
}

asio::awaitable<void> account_upload_skin(Uuid uuid, std::string file_path, std::string variant) {
    co_await upload_file(uuid, std::move(file_path), std::move(variant));
}

asio::awaitable<void> apply_saved_skin(Uuid uuid, std::string skin_id, std::string variant) {
    // The library file named by the id, whether or not the index lists it.
    const std::string path = skin_library::saved_skin_path(skin_id).native();
    co_await upload_file(uuid, path, std::move(variant));
}

asio::awaitable<void> account_reset_skin(Uuid uuid) {
    const std::string token = co_await microsoft_access_token(uuid);
    ApiRequest request = services_request("DELETE", "/minecraft/profile/skins/active", "Reset skin", token);
    co_await std::move(request).ignore();
    profiles_manager::forget_textures(uuid);
}

asio::awaitable<void> account_set_cape(Uuid uuid, std::optional<std::string> cape_id) {
    const std::string token = co_await microsoft_access_token(uuid);
    ApiRequest request = cape_id ? services_request("PUT", "/minecraft/profile/capes/active", "Set cape", token)
                                       .json_body(json::Value::object({{"capeId", json::Value::string(*cape_id)}}))
                                 : services_request("DELETE", "/minecraft/profile/capes/active", "Clear cape", token);
    co_await std::move(request).ignore();
    profiles_manager::forget_textures(uuid);
}

}  // namespace

SkinTextures textures_of(const MojangAccountInfo& info) {
    const wrenfold::model::mojang_account_info::MojangSkin* chosen = info.skins.empty() ? nullptr : &info.skins.front();
    for (const auto& skin : info.skins)
        if (skin.state && *skin.state == "ACTIVE") {
            chosen = &skin;
            break;
        }
    SkinTextures out;
    out.skin_url = chosen ? std::optional(chosen->url) : std::nullopt;
    out.variant = chosen && is_slim(chosen->variant) ? "slim" : "classic";
    if (info.capes)
        for (const auto& cape : *info.capes)
            if (cape.id && cape.url)
                out.capes.push_back({cape.id->to_string(), *cape.url, cape.alias, cape.state && *cape.state == "ACTIVE"});
    return out;
}

void register_commands(ipc::CommandTable& t) {
    using ipc::Arg;
    using ipc::OptArg;
    t.task("account_get_textures", &account_get_textures, Arg<Uuid>{"uuid"});
    t.task("account_set_skin", &account_set_skin, Arg<Uuid>{"uuid"}, Arg<std::string>{"skin"},
           Arg<std::string>{"variant"});
    t.task("account_upload_skin", &account_upload_skin, Arg<Uuid>{"uuid"}, Arg<std::string>{"filePath"},
           Arg<std::string>{"variant"});
    t.task("apply_saved_skin", &apply_saved_skin, Arg<Uuid>{"uuid"}, Arg<std::string>{"skinId"},
           Arg<std::string>{"variant"});
    t.task("account_reset_skin", &account_reset_skin, Arg<Uuid>{"uuid"});
    t.task("account_set_cape", &account_set_cape, Arg<Uuid>{"uuid"}, OptArg<std::string>{"capeId"});
}

}  // namespace wrenfold::profile::account_skins
