#include "coop/account_hook.hpp"

namespace wrenfold::coop {

boost::asio::awaitable<void> on_account_changed() {
    co_return;
}

}  // namespace wrenfold::coop
