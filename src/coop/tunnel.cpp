#include "coop/tunnel.hpp"

#include "coop/tasks.hpp"

namespace wrenfold::coop::tunnel {

namespace {

boost::asio::awaitable<void> run(TunnelConfig) {
    co_return;
}

}  // namespace

wrenfold::runtime::AbortHandle spawn_tunnel(TunnelConfig config) {
    return spawn_lobby_task(run(std::move(config)), "coop::tunnel", "coop: tunnel failed: {}");
}

}  // namespace wrenfold::coop::tunnel
