/*
 * Decides whether a credential may travel to an address and what a refusal does.
 * credential_allowed asks credentials_safe_for, which parses the URL and restricts plain http to
 * loopback hosts. On refusal the kind decides: Required throws before anything is sent, Optional
 * logs a warning and returns false so that the caller drops the credential.
 */
#include "util/http/credentials.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "platform/net/error.hpp"
#include "platform/net/url.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "util/http/api_error.hpp"

namespace wrenfold::util::http {
namespace {


std::string host_of(std::string_view url) {
    try {
        return net::Url::parse(url).host();
    } catch (const net::Error&) {
        // Without a parsed host, the redacted address stands in for it in the message.
        return net::redact_url(url);
    }
}

}  // namespace

bool is_loopback_host(std::string_view host_text) {
    const std::string host(host_text);
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 as a dotted quad; the parser has already normalised other forms.
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Catches whatever follows the fourth number: for 127.0.0.1.x it takes the dot, sscanf returns
    // 5 instead of 4, and the host is refused.
    char tail = 0;
    return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 && b < 256 &&
           c < 256 && d < 256;
}

bool credentials_safe_for(std::string_view url) {
    try {
        const net::Url u = net::Url::parse(url);
        return u.scheme() != "http" || is_loopback_host(u.host());
    } catch (const net::Error&) {
        return true;
    }
}

std::string insecure_credentials_text(std::string_view url) {
    return fmt::format("refusing to send credentials over plain http to {}; the address must use https",
                       host_of(url));
}

bool credential_allowed(std::string_view context, std::string_view url, std::string_view what,
                        Credential kind) {
    if (credentials_safe_for(url)) return true;
    if (kind == Credential::Required)
        throw ApiError(ApiError::Transport{
            std::string(context), net::Error(net::Error::Phase::Send, insecure_credentials_text(url))});
    log::get("util::http")
        ->warn("{}: leaving out {}: {} is reached over plain http", context, text::quoted(what),
               host_of(url));
    return false;
}

}  // namespace wrenfold::util::http
