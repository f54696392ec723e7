#pragma once

#include <chrono>
#include <string>

namespace wrenfold::discord {

// Rich presence. The presence worker is not part of this build yet: these
// calls are accepted and do nothing.

// Connects when not connected and shows the home status.
void request_connect();

// Clears presence and disconnects, waiting at most `timeout` for the worker.
void clear_and_disconnect(std::chrono::milliseconds timeout);

// Starts the presence worker at start-up (when presence is enabled).
void offer();

// Shows `details` as what the user is doing (nothing when presence is off).
void discord_ipc_set_activity(std::string details);

}  // namespace wrenfold::discord
