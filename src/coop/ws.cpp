#include "coop/ws.hpp"

namespace wrenfold::coop::ws {

namespace {

boost::asio::awaitable<void> lobby_ws(std::string) {
    co_return;
}

}  // namespace

wrenfold::runtime::AbortHandle spawn_lobby_ws(std::string session_id) {
    auto task = wrenfold::runtime::spawn(lobby_ws(std::move(session_id)));
    auto handle = task.abort_handle();
    task.detach("coop::ws", "coop: lobby socket failed: {}");
    return handle;
}

}  // namespace wrenfold::coop::ws
