#pragma once

// A stream layer that reads ahead into a buffer of its own, for a Beast
// WebSocket stream on top of it. Beast reads a frame's header and its
// payload apart, each with a receive of its own; through this layer one
// receive carries as many frames as have arrived, and the reads Beast makes
// are served from memory. Writes pass straight through.

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/defer.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace wrenfold::websocket::detail {

template <class Next>
class ReadAhead {
  public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    // Reads this large, with nothing buffered, go to the next layer directly.
    static constexpr std::size_t kCapacity = 64 * 1024;

    template <class... Args>
    explicit ReadAhead(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        enum class Step { Start, Filled, Direct, Done };
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, step = Step::Start, taken = std::size_t{0}](
                auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
                switch (step) {
                    case Step::Start:
                        if (buffered() > 0 || boost::asio::buffer_size(buffers) == 0) {
                            // Never completes inside the initiating call.
                            taken = take(buffers);
                            step = Step::Done;
                            boost::asio::defer(std::move(self));
                            return;
                        }
                        if (boost::asio::buffer_size(buffers) >= kCapacity) {
                            step = Step::Direct;
                            next_.async_read_some(buffers, std::move(self));
                            return;
                        }
                        if (storage_.empty()) storage_.resize(kCapacity);
                        step = Step::Filled;
                        next_.async_read_some(boost::asio::buffer(storage_), std::move(self));
                        return;
                    case Step::Filled:
                        pos_ = 0;
                        end_ = ec ? 0 : n;
                        self.complete(ec, ec ? 0 : take(buffers));
                        return;
                    case Step::Direct: self.complete(ec, n); return;
                    case Step::Done: self.complete({}, taken); return;
                }
            },
            token, next_);
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

    // Closing the WebSocket tears down the layer below.
    friend void teardown(boost::beast::role_type role, ReadAhead& stream, boost::system::error_code& ec) {
        using boost::beast::websocket::teardown;
        teardown(role, stream.next_, ec);
    }

    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, ReadAhead& stream, Handler&& handler) {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream.next_, std::forward<Handler>(handler));
    }

  private:
    // Bytes read from the next layer and not handed out yet.
    std::size_t buffered() const noexcept { return end_ - pos_; }

    template <class MutableBufferSequence>
    std::size_t take(const MutableBufferSequence& buffers) {
        const auto n = boost::asio::buffer_copy(buffers, boost::asio::buffer(storage_.data() + pos_, buffered()));
        pos_ += n;
        return n;
    }

    Next next_;
    std::vector<char> storage_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

}  // namespace wrenfold::websocket::detail
