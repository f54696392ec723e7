/*
 * Exposes the skin lookups to the page as four named commands. Each handler is a thin adapter: it
 * passes its arguments to the lookup, download or head code and, where an image is answered, turns
 * the resulting bytes into ipc::Bytes. The local file read is registered as blocking because it
 * reads the disk synchronously; the other three are coroutines that wait on their requests.
 */
#include "api/skin/commands.hpp"

#include "api/skin/head.hpp"
#include "api/skin/skin.hpp"
#include "ipc/command.hpp"
#include "platform/paths/read_bounded.hpp"

namespace wrenfold::api::skin {

namespace {

ipc::Bytes as_bytes(const std::string& bytes) {
    return ipc::Bytes{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

awaitable<Textures> get_skin_profile(std::string user) {
    Textures textures = co_await resolve_textures(std::move(user));
    // The memory keeps the service's URLs, so a changed mirror applies to the next answer.
    for (auto* texture : {&textures.textures.skin, &textures.textures.cape})
        if (*texture) (*texture)->url = rewrite_textures_url((*texture)->url);
    co_return textures;
}

awaitable<ipc::Bytes> fetch_texture(std::string url) {
    co_return as_bytes(co_await download_texture(std::move(url)));
}

ipc::Bytes read_skin_file(const std::string& path) {
    return ipc::Bytes{paths::read_file_bytes(path, kMaxSkinFileBytes)};
}

awaitable<ipc::Bytes> account_head(Uuid uuid, std::string username, std::optional<std::uint32_t> size) {
    co_return as_bytes(co_await get_account_head(uuid, std::move(username), size));
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
    table.task("get_skin_profile", &get_skin_profile, ipc::Arg<std::string>{"user"});
    table.task("fetch_texture", &fetch_texture, ipc::Arg<std::string>{"url"});
    table.blocking("read_skin_file", &read_skin_file, ipc::Arg<std::string>{"path"});
    // The size is optional: when the page omits it, head_size turns the missing value into 64.
    table.task("get_account_head", &account_head, ipc::Arg<Uuid>{"uuid"}, ipc::Arg<std::string>{"username"},
               ipc::OptArg<std::uint32_t>{"size"});
}

}  // namespace wrenfold::api::skin
