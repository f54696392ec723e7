#pragma once

// Blocking work of a downloader operation (reading and writing files,
// parsing a large index) run on the blocking pool, with its failures said as
// the downloader's own: a ClientDownloaderError passes as it is, any other
// failure becomes task_failure with its text and kind.

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "game/downloader/error.hpp"
#include "platform/runtime/blocking.hpp"

namespace wrenfold::game::downloader {

template <class F>
auto on_worker(F job) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    try {
        co_return co_await runtime::spawn_blocking(std::move(job));
    } catch (const error::ClientDownloaderError&) {
        throw;
    } catch (const std::exception& e) {
        throw error::ClientDownloaderError::task_failure(e.what(), classify(e));
    }
}

}  // namespace wrenfold::game::downloader
