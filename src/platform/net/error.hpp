#pragma once

#include <cstdint>
#include <string>

#include "platform/error.hpp"

namespace wrenfold::net {

// A failed exchange. The display text is the HTTP library's own description
// ("Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused").
class Error : public wrenfold::Error {
  public:
    // Send: nothing of a response arrived (connecting, name resolution, TLS,
    // the request itself, redirect handling). Read: the response head arrived
    // and the body could not be read to its end.
    enum class Phase { Send, Read };

    Error(Phase phase, std::string message, int library_code = 0, std::uint16_t status = 0)
        : wrenfold::Error(std::move(message)), phase_(phase), library_code_(library_code), status_(status) {}

    Phase phase() const { return phase_; }
    // The libcurl result code, 0 for failures found by this layer.
    int library_code() const { return library_code_; }
    // The status of the response head, for Phase::Read.
    std::uint16_t status() const { return status_; }

  private:
    Phase phase_;
    int library_code_;
    std::uint16_t status_;
};

}  // namespace wrenfold::net
