#pragma once

// The social commands: each turns into one request to the social API (the
// suggested profiles into at most two), answered with the backend's JSON,
// a page, null or an error text.

#include "ipc/command.hpp"

namespace wrenfold::social {

void register_commands(ipc::CommandTable& t);

}  // namespace wrenfold::social
