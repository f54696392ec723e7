/*
 * Adapts an Asio stream to the session's Transport: make_transport moves the stream into an
 * AsioTransport, whose reads and writes suspend the calling coroutine until the stream has
 * completed them.
 */
#pragma once

// A Yamux transport over any Asio async byte stream (a TCP socket, a TLS
// stream, one end of a socket pair).

#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "platform/yamux/session.hpp"

namespace wrenfold::yamux {

template <class AsyncStream>
class AsioTransport final : public Transport {
  public:
    explicit AsioTransport(AsyncStream stream) : stream_(std::move(stream)) {}

    awaitable<std::size_t> read_some(std::span<char> buffer) override {
        try {
            co_return co_await stream_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                       boost::asio::use_awaitable);
        } catch (const boost::system::system_error& e) {
            // Transport reports a clean end as zero bytes, which Core::fill relies on; other
            // errors still reach the caller as exceptions.
            if (e.code() == boost::asio::error::eof) co_return 0;
            throw;
        }
    }

    // The by-value parameter lives in the coroutine frame, so the bytes stay valid until
    // async_write has sent all of them.
    awaitable<void> write(std::string bytes) override {
        co_await boost::asio::async_write(stream_, boost::asio::buffer(bytes), boost::asio::use_awaitable);
    }

    void close() override {
        boost::system::error_code ignored;
        // A layered stream such as TLS is closed at the socket beneath it; a stream without a
        // lowest layer is closed directly.
        if constexpr (requires { stream_.lowest_layer().close(ignored); })
            stream_.lowest_layer().close(ignored);
        else
            stream_.close(ignored);
    }

    AsyncStream& stream() { return stream_; }

  private:
    AsyncStream stream_;
};

template <class AsyncStream>
std::unique_ptr<Transport> make_transport(AsyncStream stream) {
    return std::make_unique<AsioTransport<AsyncStream>>(std::move(stream));
}

}  // namespace wrenfold::yamux
