#pragma once

// When a failed HTTP exchange is tried again, and after how long. ApiRequest
// runs by one, so the rules of its callers read as data: attempts, which
// failures and statuses count as passing, and the pause before each further
// attempt.
//
// Which rule serves what:
// - API requests, small documents and pictures (ApiRequest): this one, with
//   RetryPolicy::single() or remote_read() or a policy of the caller's own.
// - Files into the disk (the game files, mods, packs and their files, every
//   download through download::run_batch, one file or many): the batch's
//   own rule, download::worth_another_attempt and download::Attempts
//   (platform/download/batch.hpp), which also waits for a route while the
//   machine has none and hands the caller the failure as a value. Nothing
//   that writes a file retries through this one.
// Both refuse another attempt after a name lookup that timed out.
//
//   auto request = ApiRequest("GET", url);
//   request.retry = RetryPolicy::remote_read();  // 2 attempts, 1 s apart
//
//   RetryPolicy reads{.max_attempts = 3, .retry_delay = 500ms, .backoff = 2.0, .max_delay = 8s};
//   for (std::uint32_t attempt = 1;; ++attempt) {
//       try { co_return co_await fetch(); }
//       catch (const std::exception& e) {
//           if (!reads.retries(e, attempt)) throw;
//           log_retry(url, context, attempt, reads.attempts(), e.what());
//       }
//       co_await runtime::sleep_for(reads.pause_after(attempt));
//   }

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>

namespace wrenfold::util::http {

// 429 and 500 to 599: the server may answer differently a moment later.
bool transient_status(std::uint16_t status);

// Failures that a later attempt may not meet: an ApiError of kind Transport,
// Read or Timeout, or Status / StatusHinted with a transient status; an HTTP
// client error (sending or reading); a runtime time-out. Nothing else
// (decoding, serialising, a refused credential, a digest mismatch, a name
// lookup that timed out…).
bool transient_failure(const std::exception& failure);

struct RetryPolicy {
    // Attempts in all; 0 counts as 1 (the first attempt is always made).
    std::uint32_t max_attempts = 1;
    // The pause before the second attempt.
    std::chrono::nanoseconds retry_delay{0};
    // Each further pause is the one before times this (1: the same pause every time).
    double backoff = 1.0;
    // No pause is longer than this.
    std::chrono::nanoseconds max_delay = std::chrono::nanoseconds::max();
    // Which failures are tried again, and which response statuses count as failures
    // while attempts remain (on the last attempt the response is the answer).
    std::function<bool(const std::exception&)> retry_failure = transient_failure;
    std::function<bool(std::uint16_t)> retry_status = transient_status;

    // One attempt: writes, uploads, sign-in calls, periodic pings.
    static RetryPolicy single() { return {}; }
    // Reads of remote services: two attempts one second apart.
    static RetryPolicy remote_read();

    std::uint32_t attempts() const { return max_attempts == 0 ? 1 : max_attempts; }
    // After attempt number `attempt` (from 1) failed with `failure`: try again?
    // An ApiError Status or StatusHinted is judged by retry_status, anything
    // else by retry_failure.
    bool retries(const std::exception& failure, std::uint32_t attempt) const;
    // Attempt number `attempt` answered `status`: is it a failure to try again?
    bool retries_status(std::uint16_t status, std::uint32_t attempt) const;
    // The pause after attempt number `attempt` failed, before the next one.
    std::chrono::nanoseconds pause_after(std::uint32_t attempt) const;
};

// The one log record of a retry: "retrying HTTP request" at warning level with
// the URL (user info removed), the context, the attempt that failed, the limit
// and the failure's text.
void log_retry(std::string_view url, std::string_view context, std::uint32_t attempt, std::uint32_t max,
               std::string_view error);

}  // namespace wrenfold::util::http
