#pragma once

// Running blocking work (file walks, archives, hashing, syncs) on its own pool,
// so that it never holds a thread of the asynchronous runtime.

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/runtime.hpp"

namespace wrenfold::runtime {

namespace detail {

template <class R>
using BlockingResult = std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>>;

// Posts the job to the blocking pool and completes on the awaiting coroutine's
// own executor. (co_await post(pool) would resume on the coroutine's executor
// and run the job there.)
struct InitiateBlocking {
    template <class Handler, class F>
    void operator()(Handler handler, F f) const {
        using R = std::invoke_result_t<F&>;
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(blocking_executor(),
                          [handler = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
                              std::exception_ptr error;
                              BlockingResult<R> result;
                              try {
                                  if constexpr (std::is_void_v<R>) {
                                      std::invoke(f);
                                      result.emplace();
                                  } else {
                                      result.emplace(std::invoke(f));
                                  }
                              } catch (...) {
                                  error = std::current_exception();
                              }
                              auto executor = work.get_executor();
                              boost::asio::dispatch(executor, [handler = std::move(handler), error,
                                                               result = std::move(result)]() mutable {
                                  std::move(handler)(error, std::move(result));
                              });
                              work.reset();
                          });
    }
};

}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor with
// f's result, or rethrows what f threw. For directory walks, archive reading,
// hashing, copying: anything that would hold a runtime thread. A job that has
// started cannot be interrupted; cancelling the caller does not stop it.
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
boost::asio::awaitable<R> spawn_blocking(F f) {
    auto result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                       void(std::exception_ptr, detail::BlockingResult<R>)>(
        detail::InitiateBlocking{}, boost::asio::use_awaitable, std::move(f));
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace wrenfold::runtime
