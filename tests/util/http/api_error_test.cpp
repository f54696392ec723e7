/*
 * Checks the texts, causes and diagnostics of ApiError. The tests build each variant directly or
 * through status_error, which picks between the plain and the hinted status error, and then follow
 * an error nested in RetriesExhausted down to the client error. The last test requires that
 * withheld bodies stay out of every text made from an error, while the caller can still read them
 * from its fields.
 */
#include "util/http/api_error.hpp"

#include <gtest/gtest.h>

namespace wrenfold::util::http {
namespace {

using namespace std::chrono_literals;
using Phase = wrenfold::net::Error::Phase;

// RetriesExhausted holds its last error by shared pointer, so an error that is to be nested has to
// be moved to the heap first.
std::shared_ptr<const ApiError> boxed(ApiError e) {
    return std::make_shared<const ApiError>(std::move(e));
}

TEST(ApiErrorDisplay, EveryVariantMatchesItsTemplate) {
    const wrenfold::net::Error refused(Phase::Send, "Connection refused");
    const wrenfold::net::Error reset(Phase::Read, "Recv failure: Connection reset by peer", 56, 200);
    const json::Error bad_json("invalid type: string \"a\", expected a boolean");
    const ApiError timeout(ApiError::Timeout{"coop: get lobby", "http://h/l", 10s});
    // Bodies are trimmed of Unicode white space as well as ASCII, so "gateway" loses the wide,
    // no-break and line-separator characters around it. An empty body leaves the dash and its
    // trailing space, and a code without a known phrase such as 599 gets a placeholder.
    const struct {
        ApiError error;
        std::string display;
    } cases[] = {
        {ApiError(ApiError::Transport{"Modrinth API", refused}),
         "Modrinth API: request failed: Connection refused"},
        {ApiError(ApiError::Read{"Asset index", 200, reset}),
         "Asset index: failed to read response (HTTP 200 OK): Recv failure: Connection reset by peer"},
        {ApiError(ApiError::Status{"coop: get lobby", 503, "  lobby is down \n"}),
         "coop: get lobby failed: HTTP 503 Service Unavailable \u2014 lobby is down"},
        {ApiError(ApiError::StatusHinted{"coop: get lobby", 503, "try later", "  lobby is down \n"}),
         "coop: get lobby failed (HTTP 503 Service Unavailable): try later \u2014 lobby is down"},
        {ApiError(ApiError::Status{"x", 599, "oops"}),
         "x failed: HTTP 599 <unknown status code> \u2014 oops"},
        {ApiError(ApiError::Status{"x", 404, ""}), "x failed: HTTP 404 Not Found \u2014 "},
        {ApiError(ApiError::Status{"x", 502, "\u3000\u00a0gateway\u2028"}),
         "x failed: HTTP 502 Bad Gateway \u2014 gateway"},
        {ApiError(ApiError::Decode{"Version manifest", 200, bad_json, " {\"a\":1} "}),
         "Failed to parse Version manifest response (HTTP 200 OK): invalid type: string \"a\", expected a "
         "boolean "
         "| body: {\"a\":1}"},
        {ApiError(ApiError::NotFound{"lobby"}), "lobby"},
        {ApiError(ApiError::Serialize{"social: post", "bad string"}),
         "social: post: failed to serialize request body: bad string"},
        {timeout, "coop: get lobby: request to http://h/l timed out after 10s"},
        {ApiError(ApiError::RetriesExhausted{"coop: get lobby", "http://h/l", 2, boxed(timeout)}),
         "coop: get lobby: request to http://h/l failed after 2 attempts: "
         "coop: get lobby: request to http://h/l timed out after 10s"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.what(), c.display);
}

// The unit is the largest that gives at least 1, with a fraction and no trailing zeros: 1500us
// becomes "1.5ms" and 999ns stays in nanoseconds. Seconds are the largest unit, so 120s is not
// turned into minutes.
TEST(ApiErrorDisplay, DurationUsesTheLargestUnitThatFits) {
    const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
        {10s, "10s"},      {1500ms, "1.5s"},    {250ms, "250ms"}, {1s + 1ns, "1.000000001s"},
        {1500us, "1.5ms"}, {1us, "1\u00b5s"},   {999ns, "999ns"}, {0ns, "0ns"},
        {120s, "120s"},    {1001us, "1.001ms"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(duration_text(d), text);
}

TEST(ApiErrorStatus, HintDecidesBetweenStatusAndStatusHinted) {
    std::uint16_t seen_status = 0;
    std::string seen_body;
    // Records what it is given, to show that the hint sees the status and the body after invalid
    // UTF-8 has been replaced: the byte 0xff arrives as U+FFFD.
    const Hint answers = [&](std::uint16_t s, std::string_view b) -> std::optional<std::string> {
        seen_status = s;
        seen_body = b;
        return "sign in again";
    };
    const Hint silent = [](std::uint16_t, std::string_view) -> std::optional<std::string> {
        return std::nullopt;
    };

    const ApiError hinted = status_error("Minecraft login", 401, "bad\xff", answers);
    EXPECT_EQ(hinted.kind(), ApiError::Kind::StatusHinted);
    EXPECT_EQ(seen_status, 401);
    EXPECT_EQ(seen_body, "bad\uFFFD");
    EXPECT_EQ(hinted.get<ApiError::StatusHinted>()->hint, "sign in again");

    // A hint that returns nothing and an empty Hint lead to the same plain variant, so callers
    // without advice can pass Hint{}.
    EXPECT_EQ(status_error("x", 500, "b", silent).kind(), ApiError::Kind::Status);
    EXPECT_EQ(status_error("x", 500, "b", Hint{}).kind(), ApiError::Kind::Status);
    EXPECT_EQ(status_error("x", 500, "b", Hint{}).status(), 500);
}

TEST(ApiErrorCause, FollowsTheChainToTheClientError) {
    const wrenfold::net::Error refused(Phase::Send, "Connection refused");
    const ApiError inner(ApiError::Transport{"x", refused});
    const ApiError outer(ApiError::RetriesExhausted{"x", "http://h", 3, boxed(inner)});

    // The chain has three links: the outer error, the Transport error it holds and the client
    // error inside that. The cast succeeds only for the middle kind, as the client error is not an
    // ApiError.
    const auto* last = dynamic_cast<const ApiError*>(outer.cause());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->kind(), ApiError::Kind::Transport);
    ASSERT_NE(last->cause(), nullptr);
    EXPECT_STREQ(last->cause()->what(), "Connection refused");
    // The addresses are compared, so innermost() must return the stored error and not a copy, and
    // must stop at the last ApiError.
    EXPECT_EQ(&outer.innermost(), last);
    EXPECT_EQ(ApiError(ApiError::NotFound{"lobby"}).cause(), nullptr);
    EXPECT_EQ(
        outer.debug(),
        R"(RetriesExhausted { context: "x", url: "http://h", attempts: 3, last: Transport { context: "x", )"
        R"(source: "Connection refused" } })");
}

TEST(ApiErrorCredentials, BodiesAreLeftOutOfDisplayAndDiagnosticsButKept) {
    const std::string secret = R"({"access_token":"tok-123"})";
    // The parser's message quotes the token itself, so leaving out the body alone would not be
    // enough for the Decode case.
    const json::Error reader("invalid type: string \"tok-123\", expected u32");
    // The final true marks the body as one to withhold; the cases cover the plain, hinted and
    // decode variants.
    const ApiError cases[] = {
        status_error("Token refresh", 400, secret, Hint{}, true),
        status_error(
            "Token refresh", 400, secret, [](auto, auto) { return std::optional<std::string>("hint"); },
            true),
        ApiError(ApiError::Decode{"Token refresh", 200, reader, secret}, true),
    };
    for (const auto& e : cases) {
        EXPECT_EQ(std::string(e.what()).find("tok-123"), std::string::npos) << e.what();
        EXPECT_EQ(e.debug().find("tok-123"), std::string::npos) << e.debug();
        // The body is 26 bytes long, and its length is the only thing about it that the text
        // gives.
        EXPECT_NE(std::string(e.what()).find("[26 bytes withheld]"), std::string::npos) << e.what();
        EXPECT_TRUE(e.body_withheld());
    }
    EXPECT_EQ(cases[0].get<ApiError::Status>()->body, secret);
    // The outer text includes that of the nested error, so the token must stay out at this level
    // too.
    const ApiError wrapped(ApiError::RetriesExhausted{"Token refresh", "http://h", 2, boxed(cases[0])}, true);
    EXPECT_EQ(std::string(wrapped.what()).find("tok-123"), std::string::npos);
}

}  // namespace
}  // namespace wrenfold::util::http
