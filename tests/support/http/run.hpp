#pragma once

// Runs a coroutine to its end on an io_context of its own, for tests.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace wrenfold::testing::http {

// A guard against hangs, not a measure of speed.
inline constexpr std::chrono::seconds kHangGuard{60};

template <class T>
T run(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
            error = e;
            done = true;
        });
        io.run_for(kHangGuard);
        if (!done) throw std::runtime_error("the operation did not finish");
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
            error = e;
            if (!e) result.emplace(std::move(value));
            done = true;
        });
        io.run_for(kHangGuard);
        if (!done) throw std::runtime_error("the operation did not finish");
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

}  // namespace wrenfold::testing::http
