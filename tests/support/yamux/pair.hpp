#pragma once

// Two Yamux sessions joined by a socket pair on the process runtime: the
// server role on one end, the client role on the other.

#include <memory>

#include "platform/yamux/session.hpp"

namespace wrenfold::testing::yamux {

struct SessionPair {
    std::unique_ptr<wrenfold::yamux::Session> server;
    std::unique_ptr<wrenfold::yamux::Session> client;
};

SessionPair make_session_pair(wrenfold::yamux::Config config = {});

// A socket pair: one end for a session (adopted by the runtime), the raw
// descriptor of the other for the test.
struct HalfPair {
    std::unique_ptr<wrenfold::yamux::Transport> transport;
    int peer_fd = -1;
};
HalfPair make_half_pair();

}  // namespace wrenfold::testing::yamux
