#include "platform/oauth2.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

#include <fmt/format.h>

#include "platform/net/url.hpp"

namespace wrenfold::oauth2 {

namespace {

// Unpadded URL-safe base64 (RFC 4648, section 5). Kept here until the
// platform has one shared base64.
std::string base64url(const unsigned char* data, std::size_t size) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    if (size - i == 1) {
        const unsigned v = data[i] << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
    } else if (size - i == 2) {
        const unsigned v = data[i] << 16 | data[i + 1] << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
    }
    return out;
}

template <std::size_t N>
std::string random_text() {
    std::array<unsigned char, N> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(N)) != 1) throw OAuthError("no random bytes available");
    return base64url(bytes.data(), N);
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

std::string s256_challenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(digest, sizeof digest);
}

std::string new_state() {
    return random_text<16>();
}

std::string authorize_url(const Client& client, std::string_view state, std::string_view challenge,
                          const std::vector<std::string>& scopes) {
    std::string scope;
    for (const auto& s : scopes) {
        if (!scope.empty()) scope += ' ';
        scope += s;
    }
    const http::Pairs query{{"response_type", "code"},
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
    http::Pairs form{{"grant_type", "authorization_code"}, {"code", std::string(code)}};
    if (verifier) form.emplace_back("code_verifier", *verifier);
    form.emplace_back("client_id", client.client_id);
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
            const auto e = json::from_text<ErrorReply>(body);
            if (e.error)
                throw OAuthError(e.error_description
                                     ? fmt::format("Server returned error response: {}: {}", *e.error,
                                                   *e.error_description)
                                     : fmt::format("Server returned error response: {}", *e.error));
        } catch (const json::Error&) {
        }
        throw OAuthError(fmt::format("Server returned HTTP {}", status));
    }
    try {
        return json::from_text<TokenResponse>(body);
    } catch (const json::Error&) {
        throw OAuthError(fmt::format("Failed to parse the token response (HTTP {})", status));
    }
}

}  // namespace wrenfold::oauth2
