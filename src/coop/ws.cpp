#include "coop/ws.hpp"

#include "coop/tasks.hpp"

namespace wrenfold::coop::ws {

namespace {

boost::asio::awaitable<void> lobby_ws(std::string) {
    co_return;
}

}  // namespace

wrenfold::runtime::AbortHandle spawn_lobby_ws(std::string session_id) {
    return spawn_lobby_task(lobby_ws(std::move(session_id)), "coop::ws", "coop: lobby socket failed: {}");
}

}  // namespace wrenfold::coop::ws
