/*
 * Connects the names of the skin commands to the functions that carry them out. Most are
 * registered directly; the heads and textures go through small coroutines that await the image as
 * a string and convert it to ipc::Bytes for the reply.
 */
#include "skins/commands.hpp"

#include "ipc/command.hpp"
#include "skins/heads.hpp"
#include "skins/service.hpp"

namespace wrenfold::skins {

namespace {

namespace asio = boost::asio;
using ipc::Arg;
using ipc::OptArg;

ipc::Bytes as_bytes(const std::string& bytes) {
    // Each char is converted to an unsigned byte with the same bits, so 0x89 stays 0x89 even where
    // char is signed; zero bytes are copied too, since the length comes from the string.
    return ipc::Bytes{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

asio::awaitable<ipc::Bytes> player_head(std::string id, std::optional<std::uint32_t> size) {
    // A missing size is passed on as missing, so the choice of a default is left to
    // get_player_head.
    co_return as_bytes(co_await get_player_head(std::move(id), size));
}

asio::awaitable<ipc::Bytes> head_by_name(std::string nickname, std::optional<std::uint32_t> size) {
    co_return as_bytes(co_await get_head_by_name(std::move(nickname), size));
}

asio::awaitable<ipc::Bytes> skin_texture(std::string id) {
    // The flag picks the texture: false for the skin, true for the cape.
    co_return as_bytes(co_await texture_of(std::move(id), false));
}

asio::awaitable<ipc::Bytes> cape_texture(std::string id) {
    co_return as_bytes(co_await texture_of(std::move(id), true));
}

}  // namespace

// The argument names follow the order of each function's parameters. "path" and "model" are both
// strings, so swapping them would still compile.
void register_commands(ipc::CommandTable& t) {
    t.task("get_my_skin", &get_my_skin);
    t.task("get_player_skin", &get_player_skin, Arg<std::string>{"uuid"});
    t.task("upload_skin", &upload_skin, Arg<std::string>{"path"}, Arg<std::string>{"model"});
    t.task("reset_skin", &reset_skin);
    t.task("upload_cape", &upload_cape, Arg<std::string>{"path"});
    t.task("reset_cape", &reset_cape);
    t.task("apply_saved_skin_to_wrenfold", &apply_saved_skin_to_wrenfold, Arg<std::string>{"skinId"},
           Arg<std::string>{"model"});
    t.task("get_player_head", &player_head, Arg<std::string>{"uuid"}, OptArg<std::uint32_t>{"size"});
    t.task("get_head_by_name", &head_by_name, Arg<std::string>{"nickname"}, OptArg<std::uint32_t>{"size"});
    t.task("get_player_skin_texture", &skin_texture, Arg<std::string>{"uuid"});
    t.task("get_player_cape_texture", &cape_texture, Arg<std::string>{"uuid"});
}

}  // namespace wrenfold::skins
