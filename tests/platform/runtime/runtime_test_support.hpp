#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"

namespace wrenfold::runtime::testing {

using namespace std::chrono_literals;

// Each test gets a fresh runtime, so one test's stray tasks cannot reach the next.
class RuntimeFixture : public ::testing::Test {
  protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
};

// Runs `body` on the runtime and blocks the test thread for its result. The
// generous deadline turns a hang into a failure instead of a killed test binary.
template <class T>
T block_on(boost::asio::awaitable<T> body, std::chrono::seconds deadline = 60s) {
    return spawn(with_timeout(std::move(body), deadline)).wait();
}

inline bool is_aborted(const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
}

// Polls until `done()` holds; the caller's deadline catches a condition that never comes.
template <class F>
boost::asio::awaitable<void> until(F done) {
    while (!done()) co_await sleep_for(1ms);
}

}  // namespace wrenfold::runtime::testing
