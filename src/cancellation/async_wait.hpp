#pragma once

// Waiting on a cancel flag from a coroutine, kept apart from the registry so
// that its users need not include Asio.

#include <boost/asio/awaitable.hpp>

#include "cancellation/cancellation.hpp"

namespace wrenfold::cancellation {

// Completes when the watch's flag is set (at once when it is set already).
// A watch that is never cancelled waits until the awaiting coroutine is
// itself cancelled, which throws operation_aborted; so
// `co_await (work() || until_cancelled(watch))` stops `work` on a cancel.
// The wake-up is posted to the coroutine's executor: on a multi-threaded
// io_context that executor must be a strand (the runtime's spawn gives one).
boost::asio::awaitable<void> until_cancelled(CancelWatch watch);

}  // namespace wrenfold::cancellation
