#include "coop/tunnel.hpp"

namespace wrenfold::coop::tunnel {

namespace {

boost::asio::awaitable<void> run(TunnelConfig) {
    co_return;
}

}  // namespace

wrenfold::runtime::AbortHandle spawn_tunnel(TunnelConfig config) {
    auto task = wrenfold::runtime::spawn(run(std::move(config)));
    auto handle = task.abort_handle();
    task.detach("coop::tunnel", "coop: tunnel failed: {}");
    return handle;
}

}  // namespace wrenfold::coop::tunnel
