/*
 * Checks the rule that decides whether a failed request is tried again, and how long to wait
 * before that. The first test sorts failures into transient and final ones, the second works
 * through the limits and pauses by number, and the third lets ApiRequest apply a caller's own rule
 * against a scripted server. Attempts are counted from 1, so a policy is asked about the attempt
 * that has just failed.
 */
#include "util/http/retry_policy.hpp"

#include <gtest/gtest.h>

#include "platform/net/error.hpp"
#include "platform/runtime/timeout.hpp"
#include "support/http/environment.hpp"
#include "support/http/run.hpp"
#include "support/http/scripted_server.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::util::http {
namespace {

using namespace std::chrono_literals;
using Phase = wrenfold::net::Error::Phase;
using testing::http::NetworkReset;
using testing::http::Reply;
using testing::http::run;
using testing::http::ScriptedServer;

TEST(RetryPolicy, TransientFailuresAreTheOnlyOnesTriedAgain) {
    // Serves both as the cause inside two ApiError rows and as a failure of its own.
    const wrenfold::net::Error refused(Phase::Send, "refused");
    const struct {
        const char* name;
        // An exception_ptr keeps the real type, so one table can hold unrelated exceptions and
        // rethrow each as it was.
        std::exception_ptr failure;
        bool transient;
    } cases[] = {
        {"transport", std::make_exception_ptr(ApiError(ApiError::Transport{"c", refused})), true},
        {"read", std::make_exception_ptr(ApiError(ApiError::Read{"c", 200, refused})), true},
        {"timeout", std::make_exception_ptr(ApiError(ApiError::Timeout{"c", "http://h", 1s})), true},
        {"503", std::make_exception_ptr(ApiError(ApiError::Status{"c", 503, ""})), true},
        {"429 hinted", std::make_exception_ptr(ApiError(ApiError::StatusHinted{"c", 429, "h", ""})), true},
        {"404", std::make_exception_ptr(ApiError(ApiError::Status{"c", 404, ""})), false},
        {"decode", std::make_exception_ptr(ApiError(ApiError::Decode{"c", 200, json::Error("x"), ""})), false},
        {"not found", std::make_exception_ptr(ApiError(ApiError::NotFound{"lobby"})), false},
        {"client error", std::make_exception_ptr(refused), true},
        {"runtime time-out", std::make_exception_ptr(runtime::TimeoutError()), true},
        {"anything else", std::make_exception_ptr(std::runtime_error("digest mismatch")), false},
    };
    const RetryPolicy policy{.max_attempts = 3};
    for (const auto& c : cases) {
        try {
            std::rethrow_exception(c.failure);
        } catch (const std::exception& e) {
            EXPECT_EQ(transient_failure(e), c.transient) << c.name;
            // With three attempts allowed, a failure of the second leaves one more, so only its
            // kind decides. After the third even a transient failure is final.
            EXPECT_EQ(policy.retries(e, 2), c.transient) << c.name;
            EXPECT_FALSE(policy.retries(e, 3)) << c.name << ": the last attempt";
        }
    }
}

TEST(RetryPolicy, AttemptsAndPauses) {
    // Zero is raised to one, because a request is made at least once.
    EXPECT_EQ(RetryPolicy{.max_attempts = 0}.attempts(), 1u);
    EXPECT_EQ(RetryPolicy::single().attempts(), 1u);
    const RetryPolicy read = RetryPolicy::remote_read();
    EXPECT_EQ(read.attempts(), 2u);
    // One second after the first failure, and the second attempt is the last: a 503 is retried
    // after attempt 1 but not after attempt 2, a 404 not at all.
    EXPECT_EQ(read.pause_after(1), 1s);
    EXPECT_TRUE(read.retries_status(503, 1));
    EXPECT_FALSE(read.retries_status(503, 2));
    EXPECT_FALSE(read.retries_status(404, 1));

    const RetryPolicy growing{.max_attempts = 6, .retry_delay = 500ms, .backoff = 2.0, .max_delay = 3s};
    // 500 ms doubles with each attempt: 500 ms, 1 s, 2 s. The fourth would be 4 s and is held at
    // max_delay, as is the fifth.
    const std::chrono::nanoseconds pauses[] = {500ms, 1s, 2s, 3s, 3s};
    for (std::uint32_t attempt = 1; attempt <= 5; ++attempt)
        EXPECT_EQ(growing.pause_after(attempt), pauses[attempt - 1]) << attempt;
    // The growth would be 10 to the power 399, beyond the range of a double. The pause must end at
    // the largest duration instead of overflowing when converted.
    EXPECT_EQ((RetryPolicy{.retry_delay = 1s, .backoff = 10.0}.pause_after(400)), std::chrono::nanoseconds::max());
}

TEST(RetryPolicy, ApiRequestFollowsTheCallersRule) {
    NetworkReset network;
    ScriptedServer server;
    // A caller that also tries a 404 again (a file that a mirror has not caught up with yet).
    server.route("/late", {Reply::status(404), Reply::json(R"({"id":1})")});
    server.route("/down", Reply::status(503, "down"));
    auto late = ApiRequest("GET", server.url("/late"));
    // The caller's predicate turns a normally final 404 into a reason to go on, and the second
    // scripted reply then succeeds.
    late.retry = RetryPolicy{.max_attempts = 2, .retry_status = [](std::uint16_t s) { return s == 404; }};
    EXPECT_EQ(run(std::move(late).text()), R"({"id":1})");
    EXPECT_EQ(server.requests("/late").size(), 2u);

    // One that does not retry server errors gets the first 503.
    auto once = ApiRequest("GET", server.url("/down"));
    // Three attempts are allowed, but the predicate refuses each status, so the limit is never
    // reached.
    once.retry = RetryPolicy{.max_attempts = 3, .retry_status = [](std::uint16_t) { return false; }};
    // execute() hands back the 503 as a response, where the status can be read without catching
    // anything.
    EXPECT_EQ(run(std::move(once).execute()).status, 503);
    EXPECT_EQ(server.requests("/down").size(), 1u);
}

}  // namespace
}  // namespace wrenfold::util::http
