#pragma once

#include <boost/asio/awaitable.hpp>

namespace wrenfold::main {

// Loads the shared catalogues and documents, starts the background services,
// waits for the main window and sends "launcher:start". Never stops on a
// failing step.
boost::asio::awaitable<void> startup_task();

}  // namespace wrenfold::main
