#include "cancellation/async_wait.hpp"

#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace wrenfold::cancellation {

boost::asio::awaitable<void> until_cancelled(CancelWatch watch) {
    if (watch.is_cancelled()) co_return;
    const auto executor = co_await boost::asio::this_coro::executor;
    // Shared with the wake-up, which may run after this coroutine has ended.
    auto timer =
        std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
    const CancelSubscription wake(
        watch, [timer, executor] { boost::asio::post(executor, [timer] { timer->cancel(); }); });
    while (!watch.is_cancelled()) {
        boost::system::error_code ec;
        co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (watch.is_cancelled()) break;
        // Not our wake-up: the awaiting coroutine itself was cancelled.
        if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    }
}

}  // namespace wrenfold::cancellation
