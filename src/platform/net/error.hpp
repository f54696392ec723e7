#pragma once

// The HTTP engine's failure, with the kind a libcurl result or a time limit
// means to the player (offline, a name not found, timed out, refused, broken
// off, too slow, the proxy's refusal).

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error.hpp"

namespace wrenfold::net {

// The kind of a libcurl result code alone: resolving is Unresolved, a
// time-out Timeout, a connection or TLS failure Refused, a connection that
// broke off while the request or its answer went (a reset, nothing or too
// little received) Broken; 0 (a failure of this layer) and the rest Unknown.
ErrorKind kind_of_library_code(int code);

// What the transfer knew when it failed, beside its result code.
struct FailureContext {
    int os_errno = 0;           // the socket call's error number, 0 when none
    std::string_view message;   // libcurl's text
    std::string_view host;      // the name the transfer looked up: the proxy's, else the server's
};

// The class of a failed transfer: kind_of_library_code, except that a
// connection with no route (ENETUNREACH and its kin) is Offline, that a name
// that could not be looked up is Offline only while the machine has no route
// at all (else Unresolved, naming the host), and that a connect time-out
// that ended while still resolving is LookupTimeout, naming the host.
ErrorClass class_of_failure(int code, const FailureContext& context);

// Whether the machine has a route to the internet at all (a default route or
// any other beyond loopback): asked of the kernel, no packet is sent.
bool has_any_route();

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
        : Error(phase, std::move(message), library_code, status, {kind_of_library_code(library_code), 0}) {}
    // With the class found from more than the code (class_of_failure).
    Error(Phase phase, std::string message, int library_code, std::uint16_t status, ErrorClass c)
        : wrenfold::Error(std::move(message), std::move(c)),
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
    // A head that had not come within head_within while the name of `host`
    // was still being looked up: kind LookupTimeout, naming it.
    static Error lookup_out_of_time(const std::string& host);

    // A proxy that answered 407 to a request or its tunnel, with or without
    // the configured sign-in: kind ProxyRefused, naming the proxy's host.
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
    void mark(bool too_slow, bool timed_out, ErrorClass c) {
        too_slow_ = too_slow;
        timed_out_ = timed_out;
        set_class(std::move(c));
    }

    Phase phase_;
    int library_code_;
    std::uint16_t status_;
    bool too_slow_ = false;
    bool timed_out_ = false;
};

}  // namespace wrenfold::net
