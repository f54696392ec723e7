#pragma once

// What the download tests share: a deadline for whole versions and the text of
// an operation that must fail.

#include <chrono>
#include <ostream>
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

// What the page is told of a failure: its text, its class and what it names.
struct Told {
    std::string text;
    ErrorClass c;
    std::string subject;
    bool operator==(const Told&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Told& t) {
    return out << t.text << " [" << kind_name(t.c.kind) << " " << t.c.status << " host=" << t.c.host
               << " reason=" << t.c.reason << " subject=" << t.subject << "]";
}

// The failure of an operation that must fail, as the page is told it.
template <class T>
Told told(boost::asio::awaitable<T> op) {
    try {
        block_on(std::move(op));
    } catch (const error::ClientDownloaderError& e) {
        return {e.what(), e.error_class(), e.subject()};
    }
    return {"no failure", {}, {}};
}

}  // namespace wrenfold::game::downloader::test_support
