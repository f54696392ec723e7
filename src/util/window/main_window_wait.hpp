#pragma once

// Waiting for the main window without polling: the start-up task announces
// the launcher the moment the shell sets its window.

#include <boost/asio/awaitable.hpp>

namespace wrenfold::util::window {

// Completes once a main window is set (at once when one is).
boost::asio::awaitable<void> main_window_set();

}  // namespace wrenfold::util::window
