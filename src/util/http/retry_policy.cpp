/*
 * Decides whether a failed HTTP attempt is worth repeating and how long to wait before the next
 * one. Two predicates classify a status or an exception; RetryPolicy holds them as replaceable
 * functions and adds the attempt limit and the growing pause. Nothing here keeps state between
 * calls: the caller counts its attempts from 1 and passes the number in.
 */
#include "util/http/retry_policy.hpp"

#include <cmath>

#include "platform/net/error.hpp"
#include "platform/net/url.hpp"
#include "platform/log.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/text.hpp"
#include "util/http/api_error.hpp"

namespace wrenfold::util::http {

bool transient_status(std::uint16_t status) {
    return status == 429 || (status >= 500 && status <= 599);
}

bool transient_failure(const std::exception& failure) {
    // The resolver has waited its own time already; asking again waits as long.
    if (const auto* error = dynamic_cast<const wrenfold::Error*>(&failure);
        error && error->error_class().kind == ErrorKind::LookupTimeout)
        return false;
    // An ApiError is judged by its kind alone; the casts at the end see only failures that are not
    // ApiErrors.
    if (const auto* api = dynamic_cast<const ApiError*>(&failure)) {
        switch (api->kind()) {
            case ApiError::Kind::Transport:
            case ApiError::Kind::Read:
            case ApiError::Kind::Timeout:
                return true;
            case ApiError::Kind::Status:
            case ApiError::Kind::StatusHinted:
                return transient_status(*api->status());
            default:
                return false;
        }
    }
    return dynamic_cast<const wrenfold::net::Error*>(&failure) != nullptr ||
           dynamic_cast<const runtime::TimeoutError*>(&failure) != nullptr;
}

RetryPolicy RetryPolicy::remote_read() {
    RetryPolicy p;
    p.max_attempts = 2;
    p.retry_delay = std::chrono::seconds(1);
    return p;
}

bool RetryPolicy::retries(const std::exception& failure, std::uint32_t attempt) const {
    // With max_attempts 2, a failure of attempt 1 may be retried and one of attempt 2 may not.
    if (attempt >= attempts()) return false;
    // A failed status answers to the status rule, whichever way it became a failure.
    if (const auto* api = dynamic_cast<const ApiError*>(&failure);
        api && (api->kind() == ApiError::Kind::Status || api->kind() == ApiError::Kind::StatusHinted))
        return retry_status && retry_status(*api->status());
    // An empty function means no retry; calling it would throw std::bad_function_call.
    return retry_failure && retry_failure(failure);
}

bool RetryPolicy::retries_status(std::uint16_t status, std::uint32_t attempt) const {
    return attempt < attempts() && retry_status && retry_status(status);
}

std::chrono::nanoseconds RetryPolicy::pause_after(std::uint32_t attempt) const {
    using Ns = std::chrono::nanoseconds;
    if (retry_delay <= Ns::zero()) return Ns::zero();
    long double pause = static_cast<long double>(retry_delay.count());
    // With 500 ms, backoff 2 and a cap of 8 s, the pauses are 500 ms, 1 s, 2 s, 4 s, then 8 s from
    // attempt 5 on.
    if (backoff > 1.0 && attempt > 1) pause *= std::pow(static_cast<long double>(backoff), attempt - 1);
    const long double cap = static_cast<long double>(std::min(max_delay, Ns::max()).count());
    // Tested before the cast, because the power can outgrow the integer type; the negated form
    // also catches a NaN.
    if (!(pause < cap)) return std::max(max_delay, Ns::zero());
    return Ns(static_cast<Ns::rep>(pause));
}

void log_retry(std::string_view url, std::string_view context, std::uint32_t attempt, std::uint32_t max,
               std::string_view error) {
    log::get("util::http")
        ->warn("retrying HTTP request url={} context={} attempt={} max={} error={}",
               text::quoted(std::string_view(wrenfold::net::redact_url(url))), text::quoted(context), attempt,
               max, text::quoted(error));
}

}  // namespace wrenfold::util::http
