#pragma once

// Waiting on a cancel flag from a coroutine, kept apart from the registry so
// that its users need not include Asio.

#include <boost/asio/awaitable.hpp>

#include "cancellation/cancellation.hpp"

namespace wrenfold::cancellation {

// Completes with true when the watch's flag is set, and with false when its
// registration ends without a cancel (at once when either has happened
// already): the flag can no longer change then. A watch without a
// registration waits until the awaiting coroutine is itself cancelled, which
// throws operation_aborted. So `co_await (work() || until_cancelled(watch))`
// stops `work` on a cancel.
// The wake-up is posted to the coroutine's executor: on a multi-threaded
// io_context that executor must be a strand (the runtime's spawn gives one).
boost::asio::awaitable<bool> until_cancelled(CancelWatch watch);

}  // namespace wrenfold::cancellation
