#pragma once

// A Yamux multiplexer session over one byte stream, in either role (the
// client opens odd stream ids, the server even ones). Streams are flow
// controlled with 256 KiB windows that are granted back as the reader
// consumes; data is sent in frames of at most 16 KiB and never beyond the
// peer's window. Pings from the peer are answered; like a refused stream's
// reset, an answer waits for room in the outbox (Config::outbox_limit), and
// the peer is not read meanwhile. A peer that breaks the
// protocol (data beyond a granted window, a bad version, an unknown frame
// type, a stream id of the wrong parity) ends the session with GoAway
// (protocol error), so a peer can make us hold no more than what we granted.
//
// Every frame is one write of the transport (a message-based transport sends
// it as one message). The session reads and writes on a task of its own that
// starts with the session and stops when it is dropped; streams and the
// session may be used from any task of the process runtime.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "platform/error.hpp"
#include "platform/runtime/task.hpp"
#include "platform/yamux/frame.hpp"

namespace wrenfold::yamux {

template <class T>
using awaitable = boost::asio::awaitable<T>;

enum class errc {
    session_ended = 1,  // the session is over (transport ended, closed, or failed)
    stream_reset,       // the stream was reset, by either side
    stream_closed,      // a write after our own close_write
    protocol_error,     // the peer broke the protocol; the session ends
    went_away,          // the peer sent GoAway: no new streams
    too_many_streams,
};

const boost::system::error_category& category();
boost::system::error_code make_error_code(errc e);

// A failure of a session or stream operation; what() names what happened
// ("protocol error: data beyond the receive window of stream 2"). A session
// or stream that ended or went away is Refused (a connection that broke
// off), a peer that broke the protocol Unreadable; a write after our own
// close and the stream limit are the caller's and stay Unknown.
class Error : public wrenfold::Error {
  public:
    Error(errc code, std::string message)
        : wrenfold::Error(std::move(message), kind_of(code)), code_(make_error_code(code)) {}
    boost::system::error_code code() const { return code_; }

  private:
    static ErrorKind kind_of(errc code) {
        switch (code) {
            case errc::session_ended:
            case errc::stream_reset:
            case errc::went_away: return ErrorKind::Refused;
            case errc::protocol_error: return ErrorKind::Unreadable;
            case errc::stream_closed:
            case errc::too_many_streams: break;
        }
        return ErrorKind::Unknown;
    }
    boost::system::error_code code_;
};

// The byte stream under a session. read_some reports 0 at the end of the
// stream and throws on failure; write sends all of `bytes` as one write.
// One read and one write may be outstanding at once.
class Transport {
  public:
    virtual ~Transport() = default;
    virtual awaitable<std::size_t> read_some(std::span<char> buffer) = 0;
    virtual awaitable<void> write(std::string bytes) = 0;
    virtual void close() = 0;
};

enum class Role { Client, Server };

struct Config {
    std::uint32_t stream_window = 256 * 1024;
    std::size_t max_streams = 512;
    std::size_t max_frame_data = 16 * 1024;
    // Data queued for the transport and not yet written, across all streams;
    // a write returns once its frame is queued and waits while this is full.
    std::size_t outbox_limit = 1024 * 1024;
    // How long a protocol error waits for its GoAway to be written before
    // the transport is closed.
    std::chrono::milliseconds go_away_flush = std::chrono::seconds(2);
};

namespace detail {
struct Core;
struct StreamState;
using ReadHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
}  // namespace detail

// One multiplexed stream. Reading after the peer's close (FIN) reports the
// end of the stream (0, or asio::error::eof through async_read_some);
// writing is still allowed until close_write. Dropping a stream that is not
// closed both ways resets it.
class Stream {
  public:
    using executor_type = boost::asio::any_io_executor;

    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    std::uint32_t id() const;
    executor_type get_executor() const;

    // Up to buffer.size() bytes, waiting for some; 0 at the end of the stream.
    awaitable<std::size_t> read_some(std::span<char> buffer);
    // Up to 16 KiB and the peer's window as one Data frame, waiting for
    // window when there is none and for room in the session's outbox;
    // returns the count queued (the frame is written in order after it).
    awaitable<std::size_t> write_some(std::span<const char> bytes);
    awaitable<void> write_all(std::span<const char> bytes);
    // Half-close (FIN): no more writes from this side.
    awaitable<void> close_write();
    // Ends the stream both ways at once (RST).
    void reset();

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer buffer) {
                boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler, get_executor());
                start_read(buffer, std::move(executor), detail::ReadHandler(std::move(handler)));
            },
            token, boost::asio::mutable_buffer(*boost::asio::buffer_sequence_begin(buffers)));
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::const_buffer buffer) {
                boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler, get_executor());
                start_write(buffer, std::move(executor), detail::ReadHandler(std::move(handler)));
            },
            token, boost::asio::const_buffer(*boost::asio::buffer_sequence_begin(buffers)));
    }

  private:
    friend class Session;
    Stream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::StreamState> state);
    void release();
    void start_read(boost::asio::mutable_buffer buffer, boost::asio::any_io_executor executor,
                    detail::ReadHandler handler);
    void start_write(boost::asio::const_buffer buffer, boost::asio::any_io_executor executor,
                     detail::ReadHandler handler);
    template <class Op>
    void start_op(boost::asio::any_io_executor executor, detail::ReadHandler handler, bool zero_is_eof, Op op);

    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::StreamState> state_;
};

class Session {
  public:
    // Starts reading and writing `transport` at once.
    Session(std::unique_ptr<Transport> transport, Role role, Config config = {});
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    // Stops the session: its transport is closed and every stream fails.
    ~Session();

    // The next stream the peer opened. Nothing once the session has ended
    // cleanly (the transport ended, or the peer went away normally); throws
    // Error when it failed.
    awaitable<std::optional<Stream>> accept();
    // Opens a stream (SYN); throws Error when the session is over, the peer
    // went away, or the stream limit is reached.
    awaitable<Stream> open();
    // Tells the peer that this side opens and accepts no more streams.
    awaitable<void> go_away(std::uint32_t code = go_away::Normal);
    // Waits for the end of the session; nothing when it ended cleanly, else
    // the failure's text.
    awaitable<std::optional<std::string>> ended();

    // Streams currently open (not closed both ways and not reset).
    std::size_t stream_count() const;
    // accept() calls waiting for a stream (what a test waits for).
    std::size_t accepts_waiting() const;

  private:
    std::shared_ptr<detail::Core> core_;
    wrenfold::runtime::Task<void> task_;
};

}  // namespace wrenfold::yamux

template <>
struct boost::system::is_error_code_enum<wrenfold::yamux::errc> : std::true_type {};
