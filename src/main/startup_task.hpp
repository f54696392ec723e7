#pragma once

// The background half of the start, run once the window is up, so that a slow
// or failing service never holds the window back.

#include <boost/asio/awaitable.hpp>

namespace wrenfold::main {

// Loads the shared catalogues and documents, starts the background services,
// waits for the main window and sends "launcher:start". Never stops on a
// failing step.
boost::asio::awaitable<void> startup_task();

}  // namespace wrenfold::main
