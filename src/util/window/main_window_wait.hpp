#pragma once

// Waiting for the main window without polling: the start-up task announces
// the launcher the moment the shell sets its window.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

namespace wrenfold::util::window {

// Completes once a main window is set (at once when one is).
boost::asio::awaitable<void> main_window_set();
// How many main_window_set() calls wait now; lets a test see a wait queued.
std::size_t main_window_waiters();

}  // namespace wrenfold::util::window
