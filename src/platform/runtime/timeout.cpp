#include "platform/runtime/timeout.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wrenfold::runtime::detail {

namespace asio = boost::asio;

asio::awaitable<void> run_until(asio::awaitable<void> body, Clock::time_point deadline) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);
    // wait_for_one: whichever ends first, however it ends, cancels the other.
    // (awaitable_operators' || waits for the first success, so a body failing at
    // once would be reported as a timeout.) The group also passes the caller's
    // cancellation on to both.
    auto [order, body_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(body), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!body_error) co_return;
    if (order[0] == 1 && !timer_error) throw TimeoutError();
    std::rethrow_exception(body_error);
}

asio::awaitable<void> sleep_until(std::optional<Clock::time_point> deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline.value_or(Clock::time_point::max()));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace wrenfold::runtime::detail
