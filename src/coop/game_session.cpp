#include "coop/game_session.hpp"

#include "platform/log.hpp"

namespace wrenfold::coop {

boost::asio::awaitable<void> on_game_launched(std::string installation_id) {
    log::get("coop")->debug("Game of installation {} started", installation_id);
    co_return;
}

boost::asio::awaitable<void> on_game_exited(std::string installation_id) {
    log::get("coop")->debug("Game of installation {} ended", installation_id);
    co_return;
}

}  // namespace wrenfold::coop
