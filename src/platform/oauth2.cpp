/*
 * Builds the two requests of an authorization-code sign-in and interprets the token reply; it
 * sends nothing and keeps no state. A caller makes a PKCE pair and a state, puts the challenge and
 * state into authorize_url, and later passes the returned code with the verifier to
 * code_exchange_request. It must therefore hold on to the verifier and state between those steps.
 * The status and body of the answer then go to read_token_response, which returns tokens or throws
 * OAuthError.
 */
#include "platform/oauth2.hpp"

#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>

#include "platform/base64/base64.hpp"
#include "platform/digest/digest.hpp"
#include "platform/excerpt.hpp"
#include "platform/net/url.hpp"

namespace wrenfold::oauth2 {

namespace {

// N counts raw bytes, not characters: 32 bytes encode to 43 characters, the shortest verifier RFC
// 7636 allows. The URL-safe alphabet passes through form_urlencode unchanged.
template <std::size_t N>
std::string random_text() {
    std::array<unsigned char, N> bytes{};
    // Without this check a failed call could leave the zero-filled array to be encoded as a
    // predictable value.
    if (RAND_bytes(bytes.data(), static_cast<int>(N)) != 1) throw OAuthError("no random bytes available");
    return base64::encode(std::span<const std::uint8_t>(bytes.data(), N), base64::Variant::UrlSafeUnpadded);
}

struct ErrorReply {
    std::optional<std::string> error;
    std::optional<std::string> error_description;

    static constexpr std::string_view json_name = "ErrorReply";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&ErrorReply::error>("error"),
                          field<&ErrorReply::error_description>("error_description")};
    }
};

}  // namespace

PkcePair new_pkce_s256() {
    PkcePair p;
    p.verifier = random_text<32>();
    p.challenge = s256_challenge(p.verifier);
    return p;
}

// Hashes the verifier's characters, not the random bytes behind them, because the server only
// receives the text.
std::string s256_challenge(std::string_view verifier) {
    return base64::encode(digest::hash(digest::Algorithm::Sha256, verifier), base64::Variant::UrlSafeUnpadded);
}

std::string new_state() {
    return random_text<16>();
}

std::string authorize_url(const Client& client, std::string_view state, std::string_view challenge,
                          const std::vector<std::string>& scopes) {
    // Scopes "openid" and "email" become "openid email", sent as "openid+email". With no scopes an
    // empty scope parameter is still sent.
    std::string scope;
    for (const auto& s : scopes) {
        if (!scope.empty()) scope += ' ';
        scope += s;
    }
    const net::Pairs query{{"response_type", "code"},
                            {"client_id", client.client_id},
                            {"state", std::string(state)},
                            {"code_challenge", std::string(challenge)},
                            {"code_challenge_method", "S256"},
                            {"redirect_uri", client.redirect_uri},
                            {"scope", scope}};
    return client.authorize_url + "?" + net::form_urlencode(query);
}

net::Request code_exchange_request(const Client& client, std::string_view code,
                                    const std::optional<std::string>& verifier) {
    net::Pairs form{{"grant_type", "authorization_code"}, {"code", std::string(code)}};
    if (verifier) form.emplace_back("code_verifier", *verifier);
    form.emplace_back("client_id", client.client_id);
    // RFC 6749 requires the same redirect address as in the authorize request, so both calls need
    // the same Client values.
    form.emplace_back("redirect_uri", client.redirect_uri);
    net::Request r;
    r.method = "POST";
    r.url = client.token_url;
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded", false}, {"Accept", "application/json", false}};
    r.body = net::form_urlencode(form);
    return r;
}

TokenResponse read_token_response(std::uint16_t status, std::string_view body) {
    if (status < 200 || status > 299) {
        // The standard error reply names its error code; anything else is
        // reported by its status only, since a body may echo what was sent.
        try {
            // A body that is not JSON, such as a proxy's HTML page, ends in the empty handler and
            // falls through to the status-only error: "Server returned HTTP 502".
            const auto e = json::from_text<ErrorReply>(body);
            // The texts a server names are quoted only in part.
            constexpr std::size_t kMaxQuotedBytes = 1024;
            if (e.error) {
                // Code and description are cut separately, so a long description cannot crowd out
                // the code.
                const std::string error = text::excerpt(*e.error, kMaxQuotedBytes);
                throw OAuthError(e.error_description
                                     ? fmt::format("Server returned error response: {}: {}", error,
                                                   text::excerpt(*e.error_description, kMaxQuotedBytes))
                                     : fmt::format("Server returned error response: {}", error),
                                 ErrorKind::Http, status);
            }
        } catch (const json::Error&) {
        }
        throw OAuthError(fmt::format("Server returned HTTP {}", status), ErrorKind::Http, status);
    }
    try {
        return json::from_text<TokenResponse>(body);
    } catch (const json::Error&) {
        // A 2xx reply without access_token also ends here, since that field is required. The
        // message leaves out the body, which could hold tokens.
        throw OAuthError(fmt::format("Failed to parse the token response (HTTP {})", status), ErrorKind::Unreadable);
    }
}

}  // namespace wrenfold::oauth2
