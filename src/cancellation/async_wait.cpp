/*
 * Parks the awaiting coroutine on a timer that never expires by itself and cancels that timer as
 * the wake-up, both for a set flag and for an ended registration. The watch's state, not the
 * timer's result, decides the answer.
 */
#include "cancellation/async_wait.hpp"

#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace wrenfold::cancellation {

boost::asio::awaitable<bool> until_cancelled(CancelWatch watch) {
    const auto settled = [&watch] { return watch.is_cancelled() || watch.has_ended(); };
    if (settled()) co_return watch.is_cancelled();
    const auto executor = co_await boost::asio::this_coro::executor;
    // Shared with the wake-up, which may run after this coroutine has ended.
    auto timer =
        std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
    // Posting makes the cancel run after the coroutine has suspended in async_wait, so a flag set
    // between the loop's check and the wait still wakes it.
    const auto wake = [timer, executor] { boost::asio::post(executor, [timer] { timer->cancel(); }); };
    const CancelSubscription subscription(watch, wake, wake);
    while (!settled()) {
        boost::system::error_code ec;
        co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (settled()) break;
        // Not our wake-up: the awaiting coroutine itself was cancelled.
        if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    }
    co_return watch.is_cancelled();
}

}  // namespace wrenfold::cancellation
