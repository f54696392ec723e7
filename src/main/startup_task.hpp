#pragma once

// The background half of the start, run once the window is up, so that a slow
// or failing service never holds the window back.

#include <boost/asio/awaitable.hpp>

#include "installation/leftovers.hpp"

namespace wrenfold::main {

// Loads the shared catalogues and documents, starts the background services,
// waits for the main window and sends "launcher:start". Never stops on a
// failing step. `earlier` are the runs whose leftovers it sweeps.
boost::asio::awaitable<void> startup_task(installation::EarlierRuns earlier);

}  // namespace wrenfold::main
