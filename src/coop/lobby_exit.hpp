#pragma once

#include <boost/asio/awaitable.hpp>

namespace wrenfold::coop {

// Releases the active lobby on the co-op service at shutdown. No lobby exists
// before the lobby commands are part of the build, so there is nothing to
// release yet.
boost::asio::awaitable<void> close_on_exit();

}  // namespace wrenfold::coop
