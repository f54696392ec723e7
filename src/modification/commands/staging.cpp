#include "modification/commands/staging.hpp"

namespace wrenfold::modification::commands {
boost::asio::awaitable<void> sweep_stale_staging() {
    co_return;
}
}  // namespace wrenfold::modification::commands
