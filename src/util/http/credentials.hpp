#pragma once

// The one rule for credentials over plain http, for every caller that sends a
// token, key or password: they travel over https, or over http to this machine
// (localhost, 127.0.0.0/8, [::1]) only. A credential that the call cannot do
// without fails the call with one text; one that is merely useful is left out
// with one warning. ApiRequest applies it to its bearer token and credential
// headers; callers that send through the client themselves call
// credential_allowed before sending.

#include <string>
#include <string_view>

namespace wrenfold::util::http {

enum class Credential {
    Required,  // the call means nothing without it (sign-in, account, upload)
    Optional,  // the call works without it (an API key that raises a rate limit)
};

// localhost, [::1] or 127.0.0.0/8, for a host as net::Url gives it.
bool is_loopback_host(std::string_view host);

// Whether a credential may go to `url`: https, or http to a loopback host. An
// address that does not parse counts as safe here; sending it fails anyway.
bool credentials_safe_for(std::string_view url);

// The text of a refused required credential: "refusing to send credentials
// over plain http to HOST; the address must use https".
std::string insecure_credentials_text(std::string_view url);

// True when `what` (a header name, "bearer token") may be sent to `url`.
// Over plain http to another host: Required throws ApiError Transport
// {context, insecure_credentials_text}; Optional logs one warning and answers
// false, and the caller leaves it out.
bool credential_allowed(std::string_view context, std::string_view url, std::string_view what,
                        Credential kind);

}  // namespace wrenfold::util::http
