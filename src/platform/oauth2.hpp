#pragma once

// The OAuth 2 client of the browser sign-ins: PKCE (S256), a random state,
// the authorize address and the authorization-code exchange of RFC 6749 and
// RFC 7636 for a public client (no secret: the client id travels in the body).
// Sending the exchange is the caller's, over the client it chooses.
//
// Error texts never carry the reply body or any token.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/net/client.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::oauth2 {

// An error reply is Http with its status, a reply that is not a token reply
// Unreadable.
class OAuthError : public Error {
  public:
    using Error::Error;
};

struct PkcePair {
    std::string verifier;   // 32 random bytes, unpadded URL-safe base64 (43 characters)
    std::string challenge;  // SHA-256 of the verifier, unpadded URL-safe base64
};

// Throws OAuthError when the system has no random bytes.
PkcePair new_pkce_s256();
// The S256 challenge of a verifier: its SHA-256 as unpadded URL-safe base64.
std::string s256_challenge(std::string_view verifier);
// 16 random bytes as unpadded URL-safe base64 (22 characters).
std::string new_state();

struct Client {
    std::string client_id;
    std::string authorize_url;  // no query of its own
    std::string token_url;
    std::string redirect_uri;
};

// authorize_url?response_type=code&client_id&state&code_challenge
// &code_challenge_method=S256&redirect_uri&scope (form-encoded, scopes joined by a space).
std::string authorize_url(const Client& client, std::string_view state, std::string_view challenge,
                          const std::vector<std::string>& scopes);

// The POST of the code exchange: grant_type, code, code_verifier (with a
// verifier), client_id, redirect_uri; accepts JSON.
net::Request code_exchange_request(const Client& client, std::string_view code,
                                    const std::optional<std::string>& verifier);

// A token reply (RFC 6749, section 5.1).
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> token_type;
    std::optional<std::int64_t> expires_in;
    std::optional<std::string> refresh_token;
    std::optional<std::string> scope;

    static constexpr std::string_view json_name = "TokenResponse";
    static constexpr auto json_fields() {
        using json::field;
        using T = TokenResponse;
        return std::tuple{field<&T::access_token>("access_token").required(), field<&T::token_type>("token_type"),
                          field<&T::expires_in>("expires_in"), field<&T::refresh_token>("refresh_token"),
                          field<&T::scope>("scope")};
    }
};

// The token reply of an exchange answered with `status`; throws OAuthError
// for an error reply or a body that is not a token reply.
TokenResponse read_token_response(std::uint16_t status, std::string_view body);

}  // namespace wrenfold::oauth2
