#pragma once

// The process runtime: one io_context run by one thread per processor it may use (at
// least two), a separate thread pool for blocking work, and the parallel
// worker pool (parallel.hpp), one thread per processor. It starts on first
// use or through start(); stop() ends it, and a later use starts a fresh one.

#include <chrono>
#include <memory>

namespace boost::asio {
class any_io_executor;
}

namespace wrenfold::runtime {

// Starts the runtime if it is not running.
void start();

// Aborts every task spawned with spawn(), gives them `grace` to unwind, then
// stops the io_context, joins its threads, the blocking pool (blocking jobs
// already running are waited for) and then the parallel pool, and destroys
// whatever never finished.
// Must not be called from a runtime or blocking thread.
void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

bool is_running();

// Number of threads running the io_context (0 when stopped).
unsigned worker_count();

// The io_context's executor. Prefer spawn(), which gives each task a strand.
boost::asio::any_io_executor executor();

// The blocking pool's executor. Prefer spawn_blocking().
boost::asio::any_io_executor blocking_executor();

// The parallel pool's executor. Prefer parallel_map().
boost::asio::any_io_executor parallel_executor();

bool on_runtime_thread();
bool on_blocking_thread();

namespace detail {

// A new strand on the io_context; each spawned task runs on its own.
boost::asio::any_io_executor new_strand();

// Alive while the current runtime's io_context exists. Code that posts from
// outside the runtime (an abort handle kept in a registry) checks it first.
std::weak_ptr<void> runtime_token();

}  // namespace detail

}  // namespace wrenfold::runtime
