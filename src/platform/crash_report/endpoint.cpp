#include "platform/crash_report/endpoint.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace wrenfold::crash_report {

namespace {

bool all_of(std::string_view s, int (*pred)(int)) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

bool is_loopback(std::string_view host_port) {
    std::string_view host = host_port;
    if (host.starts_with('[')) {
        host = host.substr(0, host.find(']') + 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

}  // namespace

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
    Endpoint e;
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    e.scheme = std::string(text.substr(0, sep));
    text.remove_prefix(sep + 3);
    const auto at = text.find('@');
    const auto slash = text.find('/');
    if (at == std::string_view::npos || slash == std::string_view::npos || at > slash) return std::nullopt;
    e.public_key = std::string(text.substr(0, at));
    e.host = std::string(text.substr(at + 1, slash - at - 1));
    auto path = text.substr(slash + 1);
    while (path.ends_with('/')) path.remove_suffix(1);
    e.project_id = std::string(path);
    if (e.public_key.find(':') != std::string::npos) return std::nullopt;  // no secret keys in endpoints
    if (!all_of(e.public_key, std::isalnum) || e.host.empty() || !all_of(e.project_id, std::isdigit))
        return std::nullopt;
    if (e.scheme != "https" && !(e.scheme == "http" && is_loopback(e.host))) return std::nullopt;
    return e;
}

std::string Endpoint::envelope_url() const {
    return fmt::format("{}://{}/api/{}/envelope/", scheme, host, project_id);
}

std::string Endpoint::auth_header(std::string_view client_name) const {
    return fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client_name, public_key);
}

}  // namespace wrenfold::crash_report
