#pragma once

// The host tunnel that relays players' connections to the host's LAN world.

#include <cstdint>
#include <string>

#include "platform/runtime/task.hpp"

namespace wrenfold::coop::tunnel {

// Copied from the active lobby when the tunnel starts. The host token is a
// secret: it is never logged or shown.
struct TunnelConfig {
    std::string tunnel_control_url;
    std::string session_id;
    std::string host_token;
    std::uint16_t lan_port = 0;
};

// Starts the tunnel task and returns its abort handle. The relay session is
// not part of this build yet: the task ends at once.
wrenfold::runtime::AbortHandle spawn_tunnel(TunnelConfig config);

}  // namespace wrenfold::coop::tunnel
