#pragma once

// What the download tests share: a deadline for whole versions and the text of
// an operation that must fail.

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "game/downloader/error.hpp"
#include "platform/runtime/runtime_test_support.hpp"

namespace wrenfold::game::downloader::test_support {

// Downloads of whole versions get a longer deadline than the runtime tests.
template <class T>
T block_on(boost::asio::awaitable<T> body) {
    return runtime::testing::block_on(std::move(body), std::chrono::seconds(120));
}

// The failure text of an operation that must fail, or "no failure".
template <class T>
std::string failure(boost::asio::awaitable<T> op) {
    try {
        block_on(std::move(op));
    } catch (const error::ClientDownloaderError& e) {
        return e.what();
    }
    return "no failure";
}

}  // namespace wrenfold::game::downloader::test_support
