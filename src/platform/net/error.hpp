#pragma once

// The HTTP engine's failure, with the kind a libcurl result or a time limit
// means to the player (offline, timed out, refused, too slow).

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error.hpp"

namespace wrenfold::net {

// The kind of a libcurl result code: resolving is Offline, a time-out
// Timeout, a connection, TLS or transfer failure Refused; 0 (a failure of
// this layer) and the rest Unknown.
ErrorKind kind_of_library_code(int code);

// A failed exchange. The display text is the HTTP library's own description
// ("Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused").
class Error : public wrenfold::Error {
  public:
    // Send: nothing of a response arrived (connecting, name resolution, TLS,
    // the request itself, redirect handling). Read: the response head arrived
    // and the body could not be read to its end.
    enum class Phase { Send, Read };

    // The kind follows the library code (kind_of_library_code).
    Error(Phase phase, std::string message, int library_code = 0, std::uint16_t status = 0)
        : wrenfold::Error(std::move(message), kind_of_library_code(library_code)),
          phase_(phase),
          library_code_(library_code),
          status_(status) {}

    // A transfer that stayed under its client's low-speed floor for the
    // window: "the server is too slow: less than 100 bytes a second for 60 s".
    static Error slower_than(Phase phase, std::uint32_t bytes_per_second, std::chrono::seconds window,
                             int library_code, std::uint16_t status = 0);

    // A head that had not come within the request's head_within, or a body
    // silent for longer than its request or download allowed.
    static Error out_of_time(Phase phase, std::string message, std::uint16_t status = 0);

    // A proxy that answered 407 to a request or its tunnel, with or without
    // the configured sign-in: kind Permission, naming the proxy's host.
    static Error proxy_refused(Phase phase, const std::string& proxy_host, int library_code);

    Phase phase() const { return phase_; }
    // The libcurl result code, 0 for failures found by this layer.
    int library_code() const { return library_code_; }
    // The status of the response head, for Phase::Read.
    std::uint16_t status() const { return status_; }
    // Ended by the low-speed floor (see slower_than): worth another attempt.
    bool too_slow() const { return too_slow_; }
    // Ended by a deadline or a silence limit (see out_of_time).
    bool timed_out() const { return timed_out_; }

  private:
    void mark(bool too_slow, bool timed_out) {
        too_slow_ = too_slow;
        timed_out_ = timed_out;
        set_class({too_slow ? ErrorKind::Slow : ErrorKind::Timeout, 0});
    }

    Phase phase_;
    int library_code_;
    std::uint16_t status_;
    bool too_slow_ = false;
    bool timed_out_ = false;
};

}  // namespace wrenfold::net
