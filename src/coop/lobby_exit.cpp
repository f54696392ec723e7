#include "coop/lobby_exit.hpp"

namespace wrenfold::coop {

boost::asio::awaitable<void> close_on_exit() {
    co_return;
}

}  // namespace wrenfold::coop
