#pragma once

#include <boost/asio/awaitable.hpp>

namespace wrenfold::coop {

// Runs, as a task of its own, after every change of the launcher-backend
// account (a sign-in and every sign-out): an active lobby belongs to the
// account it was opened with and is released. No lobby exists before the
// lobby commands are part of the build, so there is nothing to release yet.
boost::asio::awaitable<void> on_account_changed();

}  // namespace wrenfold::coop
