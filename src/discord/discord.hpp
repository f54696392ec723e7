#pragma once

#include <chrono>

namespace wrenfold::discord {

// Rich presence. The presence worker is not part of this build yet: these
// calls are accepted and do nothing.

// Connects when not connected and shows the home status.
void request_connect();

// Clears presence and disconnects, waiting at most `timeout` for the worker.
void clear_and_disconnect(std::chrono::milliseconds timeout);

// Starts the presence worker at start-up (when presence is enabled).
void offer();

}  // namespace wrenfold::discord
