/*
 * Follows the sign-in that turns a Microsoft token into a Minecraft token: a user call, an XSTS
 * call and the Minecraft login, each answered by its own scripted server. Two plain tests pin the
 * request bodies and the hints drawn from a status and an error body. The fixture tests then run
 * the whole chain, first to check what one reply hands to the next request, then to break one step
 * at a time. The servers take the place of the process-wide origins, which are reset after each
 * fixture test.
 */
#include "profile/auth/minecraft.hpp"

#include <gtest/gtest.h>

#include "config/origins.hpp"
#include "platform/runtime/task.hpp"
#include "support/http/environment.hpp"
#include "support/http/scripted_server.hpp"
#include "util/http/api_error.hpp"

namespace wrenfold::profile::auth::minecraft {
namespace {

using testing::http::Reply;
using util::http::ApiError;

TEST(XboxRequests, BodiesOfTheUserAndXstsCalls) {
    // The user call puts "d=" before the Microsoft token, so "t" is sent as "d=t"; the XSTS call
    // wraps the user token in an array. The exact text also pins the order of the keys.
    EXPECT_EQ(json::to_text(xbox::XboxLiveTokenRequest::user("t").body()),
              R"({"Properties":{"AuthMethod":"RPS","RpsTicket":"d=t","SiteName":"user.auth.xboxlive.com"},)"
              R"("RelyingParty":"http://auth.xboxlive.com","TokenType":"JWT"})");
    EXPECT_EQ(json::to_text(xbox::XboxLiveTokenRequest::xsts("u").body()),
              R"({"Properties":{"SandboxId":"RETAIL","UserTokens":["u"]},)"
              R"("RelyingParty":"rp://api.minecraftservices.com/","TokenType":"JWT"})");
}

TEST(XboxHints, TheCodeDecidesBeforeTheStatus) {
    // A readable XErr wins over the status: 503 with 2148916233 still gives the missing-profile
    // hint, not the outage one. A code without a text of its own is printed as it came, negative
    // ones included. With an empty body, HTML or a null XErr the status decides, so 503 gives the
    // outage hint and 401 none. An array holding the number is no XErr either.
    const std::tuple<std::uint16_t, std::string_view, std::optional<std::string>> cases[] = {
        {401, R"({"XErr":2148916233})",
         "this Microsoft account has no Xbox profile — sign in at xbox.com once to create one"},
        {503, R"({"XErr":2148916233})",
         "this Microsoft account has no Xbox profile — sign in at xbox.com once to create one"},
        {401, R"({"XErr":2148916235})", "Xbox Live is not available in this account's country/region"},
        {401, R"({"XErr":2148916236})", "this account requires adult verification (Xbox Korea)"},
        {401, R"({"XErr":2148916237})", "this account requires adult verification (Xbox Korea)"},
        {401, R"({"XErr":2148916238})", "this is a child account; an adult must add it to a Microsoft Family first"},
        {401, R"({"XErr":2148916234})", "Xbox sign-in error (XErr 2148916234)"},
        {401, R"({"XErr":-2146051063})", "Xbox sign-in error (XErr -2146051063)"},
        {503, "", "Xbox sign-in is temporarily unavailable; try again later"},
        {503, "<html>", "Xbox sign-in is temporarily unavailable; try again later"},
        {503, R"({"XErr":null})", "Xbox sign-in is temporarily unavailable; try again later"},
        {401, "", std::nullopt},
        {401, "[2148916233]", std::nullopt},
    };
    for (const auto& [status, body, hint] : cases) EXPECT_EQ(xbox_hint(status, body), hint) << status << body;
    // The same status can mean something else at this step: 404 is read as an account without the
    // game, 500 as an outage, and 429 gets no hint.
    EXPECT_EQ(minecraft_login_hint(404, ""), "this Microsoft account does not own Minecraft: Java Edition");
    EXPECT_EQ(minecraft_login_hint(500, ""),
              "Minecraft sign-in is temporarily unavailable (Mojang service outage); try again later");
    EXPECT_EQ(minecraft_login_hint(429, ""), std::nullopt);
}

class Chain : public ::testing::Test {
  protected:
    // Has to run before the chain starts, as the three calls find their servers through these
    // origins.
    void SetUp() override {
        config::origins::replace("xbox_user", user.origin());
        config::origins::replace("xbox_xsts", xsts.origin());
        config::origins::replace("minecraft_services", mc.origin());
    }
    void TearDown() override { config::origins::reset(); }

    // Runs the coroutine on the runtime and blocks the test until it ends. An exception thrown
    // inside comes out here, which the catch blocks of the tests rely on.
    template <class T>
    static T wait(boost::asio::awaitable<T> op) {
        return runtime::spawn(std::move(op)).wait();
    }
    // Turns the outcome into text to compare. A sign-in that unexpectedly succeeds gives "no
    // error", so the comparison fails with a readable message.
    static std::string failure(boost::asio::awaitable<MinecraftToken> op) {
        try {
            (void)wait(std::move(op));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }
    // xui is pasted in as raw JSON, so a caller can pass a list of hashes or "[]"; the doubled
    // braces are fmt's escape for single ones.
    static std::string xbox_reply(std::string_view xui) {
        return fmt::format(R"({{"IssueInstant":"i","NotAfter":"n","Token":"tok","DisplayClaims":{{"xui":{}}}}})", xui);
    }

    // Comes before the servers, so it is constructed first and destroyed last.
    testing::http::NetworkReset network;
    testing::http::ScriptedServer user, xsts, mc;
};

TEST_F(Chain, TheThreeCallsOneAfterTheOther) {
    user.route("/user/authenticate", Reply::json(xbox_reply(R"([{"uhs":"h0"}])")));
    // Three different hashes show which one is used: the login below must carry h1, the first of
    // the XSTS reply, and neither h2 nor the h0 of the user reply.
    xsts.route("/xsts/authorize", Reply::json(xbox_reply(R"([{"uhs":"h1"},{"uhs":"h2"}])")));
    // The unknown key "extra" must not make the reply unreadable.
    mc.route("/authentication/login_with_xbox",
             Reply::json(R"({"username":"u","access_token":"mc","expires_in":86400,"extra":1})"));
    const MinecraftToken t = wait(MinecraftToken::login_with_microsoft("ms"));
    EXPECT_EQ(t.access_token, "mc");
    EXPECT_EQ(t.expires_in, 86400);
    const auto u = user.requests("/user/authenticate");
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].header("accept"), "application/json");
    EXPECT_EQ(u[0].header("Content-Type"), "application/json");
    // The "tok" in UserTokens is the Token of the user reply, handed on to the second call.
    EXPECT_EQ(xsts.requests("/xsts/authorize")[0].body,
              R"({"Properties":{"SandboxId":"RETAIL","UserTokens":["tok"]},)"
              R"("RelyingParty":"rp://api.minecraftservices.com/","TokenType":"JWT"})");
    EXPECT_EQ(mc.requests("/authentication/login_with_xbox")[0].body, R"({"identityToken":"XBL3.0 x=h1;tok"})");
}

TEST_F(Chain, RepliesThatDoNotReadOrRefuse) {
    // The two later steps are routed to succeed, so that the failures right below can only come
    // from the user reply.
    mc.route("/authentication/login_with_xbox", Reply::json(R"({"username":"u","access_token":"mc","expires_in":1})"));
    xsts.route("/xsts/authorize", Reply::json(xbox_reply(R"([{"uhs":"h"}])")));

    // The XSTS reply does hold a hash, so this error shows that the list in the user reply is
    // checked as well, although its hash does not end up in the login.
    user.route("/user/authenticate", Reply::json(xbox_reply("[]")));
    EXPECT_EQ(failure(MinecraftToken::login_with_microsoft("ms")), "Xbox response contained no user hash (xui)");

    // IssueInstant is left out, so the reply cannot be read. The error must name the step and the
    // status without quoting the body, which holds a token.
    user.route("/user/authenticate", Reply::json(R"({"NotAfter":"n","Token":"secret-xbl","DisplayClaims":{"xui":[]}})"));
    const std::string decode = failure(MinecraftToken::login_with_microsoft("ms"));
    EXPECT_TRUE(decode.starts_with("Failed to parse Xbox sign-in response (HTTP 200")) << decode;
    EXPECT_EQ(decode.find("secret-xbl"), std::string::npos) << decode;

    // The body repeats the ticket built from "ms". The error carries a hint because the XErr is
    // known, but its text must not contain the ticket.
    user.route("/user/authenticate", Reply::json(R"({"XErr":2148916233,"echo":"d=ms"})", 401));
    try {
        (void)wait(MinecraftToken::login_with_microsoft("ms"));
        // Reached only if the sign-in did not throw; without it the test would pass with the
        // checks below never run.
        ADD_FAILURE();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiError::Kind::StatusHinted);
        EXPECT_EQ(std::string(e.what()).find("d=ms"), std::string::npos) << e.what();
    }
    // Status 401 with a body that holds no XErr has no hint, so the kind is the plain Status.
    user.route("/user/authenticate", Reply::status(401, "nope"));
    try {
        (void)wait(MinecraftToken::login_with_microsoft("ms"));
        ADD_FAILURE();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiError::Kind::Status);
    }

    // The user step has to work again before the last step can be reached and tested.
    user.route("/user/authenticate", Reply::json(xbox_reply(R"([{"uhs":"h"}])")));
    mc.route("/authentication/login_with_xbox", Reply::status(404));
    EXPECT_NE(failure(MinecraftToken::login_with_microsoft("ms"))
                  .find("this Microsoft account does not own Minecraft: Java Edition"),
              std::string::npos);
    // The first body lacks the username. In the second, expires_in is 2147483648, one more than
    // the largest signed 32-bit value, and must be refused rather than wrapped around.
    for (const char* body : {R"({"access_token":"mc","expires_in":1})",
                             R"({"username":"u","access_token":"mc","expires_in":2147483648})"}) {
        mc.route("/authentication/login_with_xbox", Reply::json(body));
        EXPECT_TRUE(failure(MinecraftToken::login_with_microsoft("ms")).starts_with("Failed to parse Minecraft login"))
            << body;
    }
}

}  // namespace
}  // namespace wrenfold::profile::auth::minecraft
