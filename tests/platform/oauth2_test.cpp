#include <gtest/gtest.h>

#include "platform/oauth2.hpp"

namespace wrenfold::oauth2 {
namespace {

TEST(OAuth2, PkceFollowsRfc7636) {
    // RFC 7636, appendix B.
    EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const PkcePair a = new_pkce_s256(), b = new_pkce_s256();
    EXPECT_EQ(a.verifier.size(), 43u);
    EXPECT_EQ(a.challenge, s256_challenge(a.verifier));
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_EQ(a.verifier.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    const std::string s = new_state();
    EXPECT_EQ(s.size(), 22u);
    EXPECT_NE(s, new_state());
}

const Client kClient{"client id", "https://login.example/oauth20_authorize.srf",
                     "https://login.example/oauth20_token.srf", "http://localhost:25002/callback"};

TEST(OAuth2, AuthorizeAddressHasItsParametersInOrder) {
    EXPECT_EQ(authorize_url(kClient, "st", "ch", {"XboxLive.signin", "offline_access"}),
              "https://login.example/oauth20_authorize.srf?response_type=code&client_id=client+id&state=st"
              "&code_challenge=ch&code_challenge_method=S256"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A25002%2Fcallback&scope=XboxLive.signin+offline_access");
}

TEST(OAuth2, CodeExchangeSendsTheFormInOrder) {
    const auto with = code_exchange_request(kClient, "c/1", std::string("v"));
    EXPECT_EQ(with.method, "POST");
    EXPECT_EQ(with.url, kClient.token_url);
    EXPECT_EQ(std::get<std::string>(with.body),
              "grant_type=authorization_code&code=c%2F1&code_verifier=v&client_id=client+id"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A25002%2Fcallback");
    const auto without = code_exchange_request(kClient, "c", std::nullopt);
    EXPECT_EQ(std::get<std::string>(without.body).find("code_verifier"), std::string::npos);
}

TEST(OAuth2, TokenReplyErrorsNeverShowTheBody) {
    const auto read = [](std::uint16_t status, std::string_view body) {
        try {
            (void)read_token_response(status, body);
        } catch (const OAuthError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(read(400, R"({"error":"invalid_grant","error_description":"expired"})"),
              "Server returned error response: invalid_grant: expired");
    EXPECT_EQ(read(502, "secret-token-echo"), "Server returned HTTP 502");
    EXPECT_EQ(read(200, R"({"token_type":"bearer","refresh_token":"secret-token-echo"})"),
              "Failed to parse the token response (HTTP 200)");
    const auto ok = read_token_response(200, R"({"access_token":"a","token_type":"bearer","expires_in":60,"x":1})");
    EXPECT_EQ(ok.access_token, "a");
    EXPECT_EQ(ok.expires_in, 60);
    EXPECT_FALSE(ok.refresh_token);
}

}  // namespace
}  // namespace wrenfold::oauth2
