#pragma once

// Where crash reports go: the endpoint a build names, checked so that a report
// never leaves the machine unencrypted.

#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::crash_report {

// A crash-report endpoint "https://<public key>@<host>[:port]/<project id>".
// Plain http is accepted only for a loopback host (127.0.0.1, [::1],
// localhost), so that reports never leave the machine unencrypted.
struct Endpoint {
    std::string scheme;      // "https" or "http"
    std::string public_key;  // the user part
    std::string host;        // host with its port, as written
    std::string project_id;  // digits

    static std::optional<Endpoint> parse(std::string_view text);

    // Where envelopes are posted: "<scheme>://<host>/api/<project>/envelope/".
    std::string envelope_url() const;
    // The value of the authentication header sent with each envelope.
    std::string auth_header(std::string_view client_name) const;
};

}  // namespace wrenfold::crash_report
