#pragma once

// Deadlines for coroutine work: an operation that has not ended in time is
// cancelled and fails with a Timeout.

#include <chrono>
#include <optional>
#include <ratio>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"

namespace wrenfold::runtime {

// The deadline of with_timeout passed before the operation ended.
class TimeoutError : public Error {
  public:
    TimeoutError() : Error("the operation timed out", ErrorKind::Timeout) {}
};

namespace detail {

using Clock = std::chrono::steady_clock;

// now + d, or nothing when that does not fit in the clock (no deadline).
template <class Rep, class Period>
std::optional<Clock::time_point> deadline_after(std::chrono::duration<Rep, Period> d) {
    const auto now = Clock::now();
    if (d <= d.zero()) return now;
    const auto headroom = Clock::time_point::max() - now;
    if constexpr (std::is_floating_point_v<Rep>) {
        if (std::chrono::duration<long double, std::nano>(d) >=
            std::chrono::duration<long double, std::nano>(headroom))
            return std::nullopt;
        return now + std::chrono::duration_cast<Clock::duration>(d);
    } else if constexpr (std::ratio_less_v<Period, Clock::period>) {
        // Finer than the clock: truncating to the clock's unit cannot overflow.
        const auto coarse = std::chrono::duration_cast<Clock::duration>(d);
        if (coarse >= headroom) return std::nullopt;
        return now + coarse;
    } else {
        // As coarse as the clock or coarser: compare in d's unit, where the headroom fits.
        using D = std::chrono::duration<Rep, Period>;
        if (d > std::chrono::duration_cast<D>(headroom)) return std::nullopt;
        return now + std::chrono::duration_cast<Clock::duration>(d);
    }
}

boost::asio::awaitable<void> run_until(boost::asio::awaitable<void> body, Clock::time_point deadline);
boost::asio::awaitable<void> sleep_until(std::optional<Clock::time_point> deadline);

template <class T>
boost::asio::awaitable<void> store_result(std::optional<T>& out, boost::asio::awaitable<T> body) {
    out.emplace(co_await std::move(body));
}

template <class T>
boost::asio::awaitable<T> with_deadline(boost::asio::awaitable<T> body,
                                        std::optional<Clock::time_point> deadline) {
    if (!deadline) co_return co_await std::move(body);
    if constexpr (std::is_void_v<T>) {
        co_await run_until(std::move(body), *deadline);
    } else {
        std::optional<T> result;
        co_await run_until(store_result(result, std::move(body)), *deadline);
        co_return std::move(*result);
    }
}

}  // namespace detail

// Runs `body` (on the caller's executor) with a deadline. When the deadline
// passes first, body is cancelled, waited for, and TimeoutError is thrown
// (unless it still managed to produce its result). A failure of body, or
// cancellation of the caller, propagates as is. A duration too long for the
// clock means no deadline. Body must honour cancellation for the timeout to
// take effect.
template <class T, class Rep, class Period>
boost::asio::awaitable<T> with_timeout(boost::asio::awaitable<T> body,
                                       std::chrono::duration<Rep, Period> timeout) {
    return detail::with_deadline(std::move(body), detail::deadline_after(timeout));
}

// Suspends the caller for `d`; a duration too long for the clock sleeps until cancelled.
template <class Rep, class Period>
boost::asio::awaitable<void> sleep_for(std::chrono::duration<Rep, Period> d) {
    return detail::sleep_until(detail::deadline_after(d));
}

}  // namespace wrenfold::runtime
