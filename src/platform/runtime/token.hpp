#pragma once

// The liveness token of a runtime, for code that completes work from a
// thread of its own (the HTTP transfer thread).

#include <functional>
#include <memory>

namespace boost::asio {
class any_io_executor;
}

namespace wrenfold::runtime::detail {

// Alive while the current runtime's io_context exists, when `executor` runs
// on that io_context (a strand of it included); else none. Never starts a
// runtime.
std::weak_ptr<void> runtime_token_of(const boost::asio::any_io_executor& executor);

// An executor that a thread of its own may post to while the runtime it runs
// on may be stopped: the runtime is held while posting, and once it has gone
// what is posted is dropped, never handed to its destroyed io_context. An
// executor of no runtime (a test's own io_context) is posted to as it is.
class RuntimePoster {
  public:
    explicit RuntimePoster(const boost::asio::any_io_executor& executor);

    // False when the runtime has gone and `fn` was dropped.
    bool post(std::function<void()> fn) const;

  private:
    std::shared_ptr<const boost::asio::any_io_executor> executor_;
    std::weak_ptr<void> runtime_;
    bool bound_ = false;
};

}  // namespace wrenfold::runtime::detail
