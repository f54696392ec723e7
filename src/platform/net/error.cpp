/*
 * Sorts a failed libcurl transfer into the program's own error kinds. The result code gives a
 * first kind, which class_of_failure then refines with the saved errno, libcurl's message text and
 * a probe of the routing table, so that a machine without a network is told apart from a bad host
 * name or a refusing server.
 */
#include "platform/net/error.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <curl/curl.h>

#include "platform/unique_fd.hpp"

namespace wrenfold::net {

ErrorKind kind_of_library_code(int code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST: return ErrorKind::Unresolved;
        case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
        // TLS and CA file failures share this kind with failed connects, so class_of_failure
        // applies its errno check to them too.
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_PROXY: return ErrorKind::Refused;
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR: return ErrorKind::Broken;
        case CURLE_UNSUPPORTED_PROTOCOL: return ErrorKind::Unsupported;
        case CURLE_URL_MALFORMAT: return ErrorKind::Invalid;
        default: return ErrorKind::Unknown;
    }
}

ErrorClass class_of_failure(int code, const FailureContext& context) {
    const ErrorKind kind = kind_of_library_code(code);
    const bool no_route =
        context.os_errno == ENETUNREACH || context.os_errno == EHOSTUNREACH || context.os_errno == ENETDOWN;
    // CURLE_COULDNT_CONNECT with ENETUNREACH becomes Offline, while with ECONNREFUSED it stays
    // Refused.
    if (kind == ErrorKind::Refused && no_route) return {ErrorKind::Offline, 0};
    if (kind == ErrorKind::Unresolved) {
        // The probe runs after the failure, so a route that has returned by then yields
        // Unresolved.
        if (!has_any_route()) return {ErrorKind::Offline, 0};
        return {ErrorKind::Unresolved, 0, std::string(context.host)};
    }
    // libcurl's connect time-out also bounds the lookup, and says which it ended.
    if (code == CURLE_OPERATION_TIMEDOUT && context.message.starts_with("Resolving timed out"))
        return {ErrorKind::LookupTimeout, 0, std::string(context.host)};
    return {kind, 0};
}

namespace {

// Whether a datagram socket of `family` may be connected to `address`:
// connect on it only looks the route up.
bool routes_to(int family, const sockaddr* address, socklen_t length) {
    const UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Failing to get a socket, say for an unsupported family, counts as having no route.
    if (fd.get() < 0) return false;
    return ::connect(fd.get(), address, length) == 0;
}

}  // namespace

// True means only that a route exists, not that anything answers. IPv6 is tried when IPv4 has no
// route, so an IPv6-only host still counts as connected.
bool has_any_route() {
    // Addresses of the documentation ranges: only a default route reaches them.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(53);
    ::inet_pton(AF_INET, "203.0.113.1", &v4.sin_addr);
    if (routes_to(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4)) return true;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(53);
    ::inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    return routes_to(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
}

}  // namespace wrenfold::net
