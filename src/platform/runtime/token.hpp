#pragma once

// The liveness token of a runtime, for code that completes work from a
// thread of its own (the HTTP transfer thread).

#include <memory>

namespace boost::asio {
class any_io_executor;
}

namespace wrenfold::runtime::detail {

// Alive while the current runtime's io_context exists, when `executor` runs
// on that io_context (a strand of it included); else none. Never starts a
// runtime.
std::weak_ptr<void> runtime_token_of(const boost::asio::any_io_executor& executor);

}  // namespace wrenfold::runtime::detail
