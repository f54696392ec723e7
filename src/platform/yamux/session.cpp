/*
 * Multiplexes many flow-controlled byte streams over one transport. Session starts one task,
 * Core::run, whose reader turns incoming frames into changes of StreamState while its writer
 * drains a single outgoing queue. Stream handles never touch the transport: they consume what the
 * reader stored, queue frames for the writer, and wait until data, send window or outbox room
 * appears. Core::mutex guards the state both sides share; changes are made under it and the
 * affected queues are woken after it is released. Once end() has run, no more frames are queued
 * and the waiters wake up to report why.
 */
#include "platform/yamux/session.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/runtime/wait_queue.hpp"

namespace wrenfold::yamux {

namespace {

class Category final : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "yamux"; }
    std::string message(int value) const override {
        switch (static_cast<errc>(value)) {
            case errc::session_ended: return "the session has ended";
            case errc::stream_reset: return "the stream was reset";
            case errc::stream_closed: return "the stream is closed for writing";
            case errc::protocol_error: return "protocol error";
            case errc::went_away: return "the peer went away";
            case errc::too_many_streams: return "too many streams";
        }
        // Reached for a number outside errc, since an error_code can carry any int.
        return "yamux error";
    }
};

}  // namespace

// Error categories are compared by address, so all codes must refer to this one static instance.
const boost::system::error_category& category() {
    static const Category instance;
    return instance;
}

boost::system::error_code make_error_code(errc e) {
    return {static_cast<int>(e), category()};
}

namespace detail {

using runtime::detail::WaitQueue;

// One stream's state, shared by Core::streams, the backlog and the Stream handle. Unread bytes
// therefore stay readable after the session has forgotten the stream.
struct StreamState {
    explicit StreamState(std::uint32_t id, std::uint32_t window) : id(id), recv_window(window), send_window(kInitialWindow) {}

    // Both sides start from this window; a larger one is announced with WindowUpdate.
    static constexpr std::uint32_t kInitialWindow = 256 * 1024;

    const std::uint32_t id;
    // Guarded by Core::mutex.
    std::vector<char> recv;
    // Bytes before this index have been read already; read_some clears or compacts the vector, so
    // the index goes back to 0 from time to time.
    std::size_t recv_pos = 0;
    std::uint32_t recv_window;  // what the peer may still send
    // Moves into recv_window once it reaches half of the configured window; until then the peer
    // may not use it.
    std::uint32_t credit = 0;   // consumed, not yet granted back
    // What this side may still send: lowered by write_some, raised by the peer's WindowUpdate
    // frames.
    std::uint32_t send_window;
    bool local_fin = false;
    bool remote_fin = false;
    bool reset = false;
    std::string reset_text;

    std::size_t unread() const { return recv.size() - recv_pos; }

    // The session's reader and writer hand off to the streams' users and back.
    WaitQueue readable{WaitQueue::Resume::Defer};
    WaitQueue writable{WaitQueue::Resume::Defer};
};

// Why a session ended. The code separates a protocol violation from other ends, and accept()
// throws for a failed end but returns nothing for one made from this side.
struct SessionError {
    errc code;
    std::string text;
    bool failed = true;  // false: closed from this side
};

// The session's shared core. The running task, the streams and some waiting calls hold shares of
// it, so it can outlive the Session object.
struct Core {
    Core(std::unique_ptr<Transport> t, Role r, Config c)
        : transport(std::move(t)), role(r), config(c), next_id(r == Role::Client ? 1 : 2) {}

    std::unique_ptr<Transport> transport;
    const Role role;
    const Config config;

    mutable std::mutex mutex;  // guards everything below; never held while taking a queue's mutex
    // Holds a stream from its SYN until it is reset or closed both ways, whether or not accept()
    // has handed it out.
    std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams;
    // Streams the peer opened that accept() has not taken yet, oldest first.
    std::deque<std::shared_ptr<StreamState>> backlog;
    std::deque<std::string> out;
    // queued numbers the frames from 1 and written counts those sent. The outbox is first in,
    // first out, so written >= n means that frame n has gone out.
    std::uint64_t queued = 0;
    std::uint64_t written = 0;
    // Bytes queued and not yet written; stream writers wait while it is at
    // the limit, so a write returns once its frame is queued.
    std::size_t outbox_bytes = 0;
    // Steps by 2 to keep the parity: a client opens 1, 3, 5, a server 2, 4, 6, so the two sides
    // cannot pick the same id.
    std::uint32_t next_id;
    bool local_go_away = false;
    std::optional<std::uint32_t> remote_go_away;
    bool ended = false;
    std::optional<SessionError> failure;  // with ended: why

    WaitQueue accept_q;
    WaitQueue out_q{WaitQueue::Resume::Defer};
    WaitQueue written_q;
    // Woken when the outbox falls below its limit; stream writers and the reader's own answers
    // wait here.
    WaitQueue space_q;
    WaitQueue ended_q;

    // Waits until `ready` (called with `mutex` held) holds. A wake-up only
    // means "look again": a waiter can be woken for a change it already saw.
    template <class Ready>
    awaitable<void> wait_until(WaitQueue& q, Ready ready) {
        // Already ready: no trip through the executor (a thread wake-up).
        {
            std::lock_guard lock(mutex);
            if (ready()) co_return;
        }
        for (;;) {
            // The predicate locks the mutex itself, so it must not be held here. It is free again
            // when wait_until returns, which means that callers have to check the state anew under
            // their own lock.
            co_await q.wait([&] {
                std::lock_guard lock(mutex);
                return ready();
            });
            std::lock_guard lock(mutex);
            if (ready()) co_return;
        }
    }

    // Takes the queue's mutex, so callers must have released Core::mutex first.
    static void wake(WaitQueue& q) {
        std::lock_guard lock(q.mutex());
        q.notify_all();
    }

    // Under `mutex`: queues one frame; its sequence number, 0 once ended.
    std::uint64_t enqueue_locked(std::string frame) {
        if (ended) return 0;
        // Counts whole frames, so 100 bytes of payload add 112. The limit is not checked here:
        // data and the reader's ping and refusal answers wait for room beforehand, while window
        // grants, resets and closes go in at once.
        outbox_bytes += frame.size();
        out.push_back(std::move(frame));
        return ++queued;
    }

    std::uint64_t enqueue(std::string frame) {
        std::uint64_t seq;
        {
            std::lock_guard lock(mutex);
            seq = enqueue_locked(std::move(frame));
        }
        wake(out_q);
        return seq;
    }

    // Id 0 counts as even, so on the client this test alone would accept it; on_stream_frame
    // rejects stream 0 before asking.
    bool is_peer_id(std::uint32_t id) const { return role == Role::Client ? id % 2 == 0 : id % 2 == 1; }

    Error session_error_locked() const {
        if (failure) return Error(errc::session_ended, failure->text);
        return Error(errc::session_ended, "the session has ended");
    }

    // Waits until frame `seq` has been written; throws when the session ended first.
    awaitable<void> wait_written(std::uint64_t seq) {
        // enqueue_locked returned 0, so the frame was never queued and there is nothing to wait
        // for.
        if (seq == 0) {
            std::lock_guard lock(mutex);
            throw session_error_locked();
        }
        co_await wait_until(written_q, [&] { return written >= seq || ended; });
        std::lock_guard lock(mutex);
        // A frame that was written before the session ended still counts as a success.
        if (written < seq) throw session_error_locked();
    }

    // Forgets a stream that is closed both ways or reset.
    void retire_locked(const StreamState& s) {
        // Only the map entry goes. A stream closed in one direction stays, because frames for the
        // other direction still have to find it.
        if (s.reset || (s.local_fin && s.remote_fin)) streams.erase(s.id);
    }

    // The first call decides the reason and later ones do nothing, so the guard in run() may call
    // it again. An empty reason stands for a clean end of the transport.
    void end(std::optional<SessionError> why) {
        std::vector<std::shared_ptr<StreamState>> all;
        {
            std::lock_guard lock(mutex);
            if (ended) return;
            ended = true;
            failure = std::move(why);
            // The copies keep the streams alive while they are woken without the lock. A stream
            // that is also in the backlog is woken twice, which only makes its waiters look again.
            for (auto& [id, s] : streams) all.push_back(s);
            for (auto& s : backlog) all.push_back(s);
        }
        for (auto& s : all) {
            wake(s->readable);
            wake(s->writable);
        }
        wake(accept_q);
        wake(out_q);
        wake(written_q);
        wake(space_q);
        wake(ended_q);
    }

    [[noreturn]] void protocol_error(std::string text) { throw Error(errc::protocol_error, "protocol error: " + text); }

    // ---- reading ----------------------------------------------------------

    std::vector<char> buf = std::vector<char>(64 * 1024);
    // The unread bytes are [buf_pos, buf_end). Only the reader's coroutine touches the buffer, so
    // it needs no lock.
    std::size_t buf_pos = 0, buf_end = 0;

    // Makes `need` bytes available at buf_pos; false at a clean end of the
    // transport before any of them arrived.
    awaitable<bool> fill(std::size_t need) {
        if (buf_end - buf_pos >= need) co_return true;
        // Moving the rest to the front makes room for the read. With buf_pos at 65530 and buf_end
        // at 65536, 6 bytes move to the start and a 12-byte header can be completed behind them.
        if (buf_pos > 0) {
            std::memmove(buf.data(), buf.data() + buf_pos, buf_end - buf_pos);
            buf_end -= buf_pos;
            buf_pos = 0;
        }
        while (buf_end < need) {
            const auto n = co_await transport->read_some(std::span<char>(buf.data() + buf_end, buf.size() - buf_end));
            if (n == 0) {
                // Nothing is left over, so the transport ended between frames. With, say, 5 bytes
                // of a header buffered, the end is an error instead.
                if (buf_end == 0) co_return false;
                throw Error(errc::session_ended, "the transport ended inside a frame");
            }
            buf_end += n;
        }
        co_return true;
    }

    // Reads `length` payload bytes, handing each piece to `sink` (may be null: discarded).
    awaitable<void> read_payload(std::uint32_t length, StreamState* sink) {
        // Passes the payload on in pieces as it arrives, so a frame may be larger than the 64 KiB
        // buffer. With 20 bytes buffered and 50 to read, the first pass takes 20 and the next ones
        // the other 30.
        std::size_t left = length;
        while (left > 0) {
            // The header has promised more bytes, so even an end that fill() calls clean falls
            // inside a frame here.
            if (buf_pos == buf_end && !co_await fill(1)) throw Error(errc::session_ended, "the transport ended inside a frame");
            const std::size_t n = std::min(left, buf_end - buf_pos);
            if (sink) {
                std::lock_guard lock(mutex);
                sink->recv.insert(sink->recv.end(), buf.data() + buf_pos, buf.data() + buf_pos + n);
            }
            buf_pos += n;
            left -= n;
        }
    }

    // An answer of the reader waits for room in the outbox like stream data:
    // a peer that sends pings or refused streams and reads nothing is no
    // longer read, instead of the outbox growing with every frame it sends.
    awaitable<void> wait_for_room() {
        // An ended session also lets the caller go on; its enqueue then drops the frame.
        co_await wait_until(space_q, [&] { return outbox_bytes < config.outbox_limit || ended; });
    }

    awaitable<void> read_loop() {
        for (;;) {
            // A normal return means the peer closed the transport at a frame boundary, which run()
            // treats as an end without failure.
            if (!co_await fill(kHeaderSize)) co_return;
            const Header h = decode_header(reinterpret_cast<const unsigned char*>(buf.data() + buf_pos));
            buf_pos += kHeaderSize;
            if (h.version != kVersion) protocol_error(fmt::format("unsupported version {}", h.version));
            switch (static_cast<FrameType>(h.type)) {
                case FrameType::Data:
                case FrameType::WindowUpdate: co_await on_stream_frame(h); break;
                case FrameType::Ping:
                    // A ping with SYN is a request and gets its opaque value back with ACK; one
                    // without is an answer and needs nothing.
                    if (h.has(flag::SYN)) {
                        co_await wait_for_room();
                        enqueue(encode_frame(
                            Header{.type = static_cast<std::uint8_t>(FrameType::Ping), .flags = flag::ACK, .length = h.length}));
                    }
                    break;
                case FrameType::GoAway: {
                    {
                        std::lock_guard lock(mutex);
                        // Reading goes on, so streams already open keep working; open() throws
                        // from now on, and accept() reports the code once the backlog is empty.
                        remote_go_away = h.length;
                    }
                    wake(accept_q);
                    break;
                }
                default: protocol_error(fmt::format("unknown frame type {}", h.type));
            }
        }
    }

    // Handles one frame in a fixed order: find or create the stream, take its payload, then apply
    // window and flags. Each path that returns normally consumes the whole payload, because the
    // next header is read from wherever buf_pos stands.
    awaitable<void> on_stream_frame(const Header& h) {
        const bool data = static_cast<FrameType>(h.type) == FrameType::Data;
        if (h.stream_id == 0) protocol_error("a stream frame on stream 0");
        std::shared_ptr<StreamState> s;
        bool opened = false, refused = false;
        if (h.has(flag::SYN)) {
            if (!is_peer_id(h.stream_id))
                protocol_error(fmt::format("the peer opened stream {} of the wrong parity", h.stream_id));
            std::lock_guard lock(mutex);
            if (streams.contains(h.stream_id)) protocol_error(fmt::format("stream {} opened twice", h.stream_id));
            // The backlog is counted as well because a stream reset or closed before accept()
            // leaves the map but still waits there.
            if (local_go_away || streams.size() + backlog.size() >= config.max_streams) {
                refused = true;
            } else {
                s = std::make_shared<StreamState>(h.stream_id, config.stream_window);
                streams.emplace(h.stream_id, s);
                opened = true;
            }
        } else {
            std::lock_guard lock(mutex);
            // The shared pointer keeps the state alive across the waits below, even if its user
            // resets the stream and the map drops it meanwhile.
            if (auto it = streams.find(h.stream_id); it != streams.end()) s = it->second;
        }
        if (refused) {
            co_await wait_for_room();
            enqueue(encode_frame(Header{.type = static_cast<std::uint8_t>(FrameType::WindowUpdate),
                                        .flags = flag::RST,
                                        .stream_id = h.stream_id}));
            // The refused stream's payload is still on the wire and has to be skipped to reach the
            // next header.
            if (data) co_await read_payload(h.length, nullptr);
            co_return;
        }
        if (!s) {
            // A late frame of a stream that is gone (reset, or closed both ways):
            // never more than one window of it.
            if (data && h.length > config.stream_window)
                protocol_error(fmt::format("{} bytes of data beyond the receive window of closed stream {}", h.length,
                                           h.stream_id));
            // Window updates, FIN and RST for a stream that is gone are ignored.
            if (data) co_await read_payload(h.length, nullptr);
            co_return;
        }
        if (opened) {
            std::lock_guard lock(mutex);
            backlog.push_back(s);
            // The ACK goes out at once: the peer may already be sending.
            enqueue_locked(encode_frame(Header{.type = static_cast<std::uint8_t>(FrameType::WindowUpdate),
                                               .flags = flag::ACK,
                                               .stream_id = h.stream_id,
                                               .length = config.stream_window - StreamState::kInitialWindow}));
        }
        if (opened) {
            wake(out_q);
            wake(accept_q);
        }

        if (data && h.length > 0) {
            bool after_fin = false;
            {
                std::lock_guard lock(mutex);
                // Sending more than was granted breaks the protocol and ends the whole session,
                // unlike data after FIN, which costs only the stream.
                if (h.length > s->recv_window)
                    protocol_error(fmt::format("{} bytes of data beyond the receive window ({} left) of stream {}",
                                               h.length, s->recv_window, h.stream_id));
                after_fin = s->remote_fin;
                // Charged for the whole frame before any of it is stored, so a user who reads
                // early pieces cannot earn credit for bytes not yet charged. A window of 262144
                // drops to 196608 for a 65536-byte frame.
                if (!after_fin) s->recv_window -= h.length;
            }
            if (after_fin) {
                // The peer said it was done writing: the stream is broken, the session is not.
                co_await read_payload(h.length, nullptr);
                reset_stream(*s, "the peer sent data after closing the stream");
                co_return;
            }
            co_await read_payload(h.length, s.get());
        }
        {
            std::lock_guard lock(mutex);
            if (!data && h.length > 0) {
                // Compared by subtraction, since the sum itself could wrap around in 32 bits. The
                // largest total allowed is UINT32_MAX.
                if (s->send_window > UINT32_MAX - h.length)
                    protocol_error(fmt::format("the send window of stream {} overflows", h.stream_id));
                s->send_window += h.length;
            }
            // Set only after the payload is stored: read_some takes an empty buffer together with
            // remote_fin as the end, and would otherwise cut off the data of this very frame.
            if (h.has(flag::FIN)) s->remote_fin = true;
            if (h.has(flag::RST) && !s->reset) {
                s->reset = true;
                s->reset_text = "the stream was reset by the peer";
            }
            retire_locked(*s);
        }
        wake(s->readable);
        wake(s->writable);
    }

    // Resets a stream from this side: RST to the peer, failure to its users.
    void reset_stream(StreamState& s, std::string text) {
        {
            std::lock_guard lock(mutex);
            // A second reset sends no second RST and keeps the first text; after the session's end
            // there is nobody to tell.
            if (s.reset || ended) return;
            s.reset = true;
            s.reset_text = std::move(text);
            enqueue_locked(encode_frame(
                Header{.type = static_cast<std::uint8_t>(FrameType::WindowUpdate), .flags = flag::RST, .stream_id = s.id}));
            // The caller must hold its own reference to the stream, since the map's share goes
            // here and the queues below are still used.
            streams.erase(s.id);
        }
        wake(out_q);
        wake(s.readable);
        wake(s.writable);
    }

    // ---- writing ----------------------------------------------------------

    awaitable<void> write_loop() {
        std::deque<std::string> batch;
        for (;;) {
            co_await wait_until(out_q, [&] { return !out.empty() || ended; });
            {
                std::lock_guard lock(mutex);
                if (out.empty()) co_return;
                // batch is empty here, so the swap also empties the outbox, and frames queued
                // during the writes below wait for the next pass.
                batch.swap(out);
            }
            // Everything queued goes out in one pass: one wake-up of this
            // loop for many frames, each still one write.
            while (!batch.empty()) {
                std::string frame = std::move(batch.front());
                batch.pop_front();
                // Noted before the move, because the size is still needed for the accounting after
                // the write.
                const std::size_t size = frame.size();
                co_await transport->write(std::move(frame));
                bool room = false;
                {
                    std::lock_guard lock(mutex);
                    ++written;
                    // Writers wait only on a full outbox.
                    room = outbox_bytes >= config.outbox_limit && outbox_bytes - size < config.outbox_limit;
                    outbox_bytes -= size;
                }
                wake(written_q);
                if (room) wake(space_q);
            }
        }
    }

    // ---- the session's task -----------------------------------------------

    awaitable<void> reader() {
        std::exception_ptr violation;
        try {
            co_await read_loop();
        } catch (const Error& e) {
            if (e.code() != make_error_code(errc::protocol_error)) throw;
            violation = std::current_exception();
        }
        if (!violation) co_return;
        // Tell the peer why before the transport goes.
        std::uint64_t seq = 0;
        {
            std::lock_guard lock(mutex);
            local_go_away = true;
            // Stays 0 if the session has ended already; wait_written then throws, and the handler
            // below drops that.
            seq = enqueue_locked(encode_frame(
                Header{.type = static_cast<std::uint8_t>(FrameType::GoAway), .length = go_away::ProtocolError}));
        }
        wake(out_q);
        try {
            // Bounded in time, because a peer that no longer reads would hold up the end of the
            // session for ever.
            co_await runtime::with_timeout(wait_written(seq), config.go_away_flush);
        } catch (const std::exception&) {
        }
        std::rethrow_exception(violation);
    }

    // The by-value share keeps the core alive for as long as the task's frame exists.
    static awaitable<void> run(std::shared_ptr<Core> self) {
        namespace asio = boost::asio;
        // A task dropped with its session destroys this frame where it
        // waits: the session still ends then, so that nothing waits on it
        // for ever (its waiters keep the core alive).
        struct EndsTheSession {
            Core& core;
            ~EndsTheSession() {
                try {
                    // After a regular end this call finds ended already set and does nothing.
                    // Exceptions stop here because a destructor must not throw.
                    core.end(SessionError{errc::session_ended, "the session was closed", false});
                } catch (...) {
                }
            }
        } ends_the_session{*self};
        // Stays empty when the first loop to finish did so without an error, which marks a clean
        // end.
        std::optional<SessionError> why;
        try {
            // Whichever loop ends first, however it ends, ends the other (the
            // || operator would wait for a success).
            auto executor = co_await asio::this_coro::executor;
            auto [order, read_error, write_error] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, self->reader(), asio::deferred),
                    asio::co_spawn(executor, self->write_loop(), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            // order[0] is the index of the loop that finished first, 0 for the reader. The other
            // loop's error is ignored, as it is usually just the cancellation.
            if (auto first = order[0] == 0 ? read_error : write_error) std::rethrow_exception(first);
        } catch (const Error& e) {
            why = SessionError{errc::session_ended, e.what()};
            if (e.code() == make_error_code(errc::protocol_error)) why->code = errc::protocol_error;
        } catch (const boost::system::system_error& e) {
            // Cancellation counts as a close from this side, so accept() returns nothing instead
            // of throwing.
            if (e.code() == boost::asio::error::operation_aborted)
                why = SessionError{errc::session_ended, "the session was closed", false};
            else
                why = SessionError{errc::session_ended, e.code().message()};
        } catch (const std::exception& e) {
            why = SessionError{errc::session_ended, e.what()};
        }
        self->end(std::move(why));
        // Streams never touch the transport, so it can go now although
        // streams may outlive the session.
        self->transport->close();
        self->transport.reset();
    }
};

}  // namespace detail

using detail::Core;
using detail::StreamState;

// ---- Stream -----------------------------------------------------------------

Stream::Stream(std::shared_ptr<Core> core, std::shared_ptr<StreamState> state)
    : core_(std::move(core)), state_(std::move(state)) {}
// The moved-from handle has no state left, so its destructor resets nothing.
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        // The stream held so far is given up first, which resets it if it is still open.
        release();
        core_ = std::move(other.core_);
        state_ = std::move(other.state_);
    }
    return *this;
}

Stream::~Stream() {
    release();
}

// Dropping a handle resets a stream that is not closed both ways, including one where only
// close_write() was called; otherwise the peer could wait on it without end.
void Stream::release() {
    if (!state_) return;
    bool open;
    {
        std::lock_guard lock(core_->mutex);
        open = !state_->reset && !(state_->local_fin && state_->remote_fin) && !core_->ended;
    }
    // The lock is released before this, as reset_stream takes the same non-recursive mutex. That
    // function checks the flags again, so a change in between does no harm.
    if (open) reset();
    state_.reset();
}

// Needs a handle that still has its state, so not one that was moved from.
std::uint32_t Stream::id() const {
    return state_->id;
}

Stream::executor_type Stream::get_executor() const {
    return runtime::executor();
}

awaitable<std::size_t> Stream::read_some(std::span<char> buffer) {
    if (buffer.empty()) co_return 0;
    // These references own nothing: the Stream must stay where it is and alive until the read
    // finishes. start_op arranges that for Asio callers.
    auto& core = *core_;
    auto& s = *state_;
    co_await core.wait_until(s.readable, [&] { return s.unread() > 0 || s.remote_fin || s.reset || core.ended; });
    std::optional<std::uint32_t> grant;
    std::size_t n = 0;
    {
        std::lock_guard lock(core.mutex);
        // Stored bytes come before any end or error, so data that arrived ahead of a reset or the
        // session's end can still be read. Zero bytes returned for a non-empty buffer mean the
        // peer's FIN.
        if (s.unread() == 0) {
            if (s.reset) throw Error(errc::stream_reset, s.reset_text);
            if (s.remote_fin) co_return 0;
            throw core.session_error_locked();
        }
        n = std::min(buffer.size(), s.unread());
        std::memcpy(buffer.data(), s.recv.data() + s.recv_pos, n);
        s.recv_pos += n;
        if (s.recv_pos == s.recv.size()) {
            s.recv.clear();
            s.recv_pos = 0;
        } else if (s.recv_pos > s.recv.size() / 2) {
            s.recv.erase(s.recv.begin(), s.recv.begin() + static_cast<std::ptrdiff_t>(s.recv_pos));
            s.recv_pos = 0;
        }
        s.credit += static_cast<std::uint32_t>(n);
        // Granted back in halves of the window, not per read.
        if (s.credit >= core.config.stream_window / 2 && !s.remote_fin && !s.reset && !core.ended) {
            grant = std::exchange(s.credit, 0);
            s.recv_window += *grant;
            core.enqueue_locked(encode_frame(Header{.type = static_cast<std::uint8_t>(FrameType::WindowUpdate),
                                                    .stream_id = s.id,
                                                    .length = *grant}));
        }
    }
    if (grant) Core::wake(core.out_q);
    co_return n;
}

// Queues at most one Data frame and returns its payload size, which can be less than asked for.
// The bytes are copied into the frame, so the caller's buffer is free on return, though nothing
// need have been sent yet.
awaitable<std::size_t> Stream::write_some(std::span<const char> bytes) {
    if (bytes.empty()) co_return 0;
    auto& core = *core_;
    auto& s = *state_;
    const auto done = [&] { return s.local_fin || s.reset || core.ended; };
    for (;;) {
        // Waits for window first, then for outbox room. Either can be used up by others before the
        // lock below is taken, so the amount is worked out again there.
        co_await core.wait_until(s.writable, [&] { return s.send_window > 0 || done(); });
        co_await core.wait_until(core.space_q, [&] { return core.outbox_bytes < core.config.outbox_limit || done(); });
        std::size_t n = 0;
        {
            std::lock_guard lock(core.mutex);
            if (s.reset) throw Error(errc::stream_reset, s.reset_text);
            if (s.local_fin) throw Error(errc::stream_closed, "write after the stream was closed");
            if (core.ended) throw core.session_error_locked();
            // For 100000 bytes, a send window of 30000 and a frame limit of 65536, 30000 bytes go
            // out now and the caller offers the rest again.
            n = std::min<std::size_t>({bytes.size(), s.send_window, core.config.max_frame_data});
            if (n > 0) {
                s.send_window -= static_cast<std::uint32_t>(n);
                core.enqueue_locked(encode_frame(Header{.type = static_cast<std::uint8_t>(FrameType::Data),
                                                        .stream_id = s.id,
                                                        .length = static_cast<std::uint32_t>(n)},
                                                 bytes.data(), n));
            }
        }
        // No window left after the wait for room (another writer took it): wait again.
        if (n == 0) continue;
        Core::wake(core.out_q);
        co_return n;
    }
}

// Each pass queues at least one byte, so the loop ends. Parts queued before a failure are not
// taken back, and writes by others can fall between the parts.
awaitable<void> Stream::write_all(std::span<const char> bytes) {
    while (!bytes.empty()) bytes = bytes.subspan(co_await write_some(bytes));
}

awaitable<void> Stream::close_write() {
    auto& core = *core_;
    auto& s = *state_;
    {
        std::lock_guard lock(core.mutex);
        // A repeated close, or one after a reset or the session's end, does nothing and reports no
        // error.
        if (s.local_fin || s.reset || core.ended) co_return;
        s.local_fin = true;
        // FIN queues behind the data written earlier, so the peer gets all of it first. Reading
        // from this side still works.
        core.enqueue_locked(encode_frame(
            Header{.type = static_cast<std::uint8_t>(FrameType::WindowUpdate), .flags = flag::FIN, .stream_id = s.id}));
        core.retire_locked(s);
    }
    Core::wake(core.out_q);
    // Writers waiting for window wake up, see local_fin and fail with stream_closed.
    Core::wake(s.writable);
}

void Stream::reset() {
    if (state_) core_->reset_stream(*state_, "the stream was reset");
}

namespace {

// The error code an Asio handler gets for what a stream operation threw.
boost::system::error_code completion_code(const std::exception_ptr& e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const Error& err) {
        return err.code();
    } catch (const boost::system::system_error& err) {
        return err.code();
    } catch (...) {
        // The handler can take only a code, so any other exception is reported as the end of the
        // session.
        return make_error_code(errc::session_ended);
    }
}

}  // namespace

// Runs one read or write of a stream view as its own coroutine and hands the
// outcome to an Asio completion handler; a read of nothing is the end.
template <class Op>
void Stream::start_op(boost::asio::any_io_executor executor, detail::ReadHandler handler, bool zero_is_eof, Op op) {
    // The lambda captures nothing and gets all it needs as arguments, because it is gone when
    // start_op returns while the coroutine still runs. The copied shares keep core and stream
    // alive even if the caller's Stream goes away.
    auto run = [](std::shared_ptr<Core> core, std::shared_ptr<StreamState> state, Op op) -> awaitable<std::size_t> {
        Stream view(std::move(core), std::move(state));
        struct Release {
            Stream& s;
            // Declared after view, so it runs first and leaves the view's own destructor without a
            // stream to reset.
            ~Release() { s.state_.reset(); }  // a view: never resets the stream
        } release{view};
        auto step = op(view);
        co_return co_await std::move(step);
    };
    boost::asio::co_spawn(executor, run(core_, state_, std::move(op)),
                          [h = std::move(handler), zero_is_eof](std::exception_ptr e, std::size_t n) mutable {
                              auto ec = completion_code(e);
                              // Asio signals the end of a stream with error::eof, not with a zero
                              // count. Writes pass false, since an empty write rightly returns 0.
                              if (zero_is_eof && !e && n == 0) ec = boost::asio::error::eof;
                              std::move(h)(ec, n);
                          });
}

void Stream::start_read(boost::asio::mutable_buffer buffer, boost::asio::any_io_executor executor,
                        detail::ReadHandler handler) {
    start_op(std::move(executor), std::move(handler), true, [buffer](Stream& view) {
        return view.read_some(std::span<char>(static_cast<char*>(buffer.data()), buffer.size()));
    });
}

void Stream::start_write(boost::asio::const_buffer buffer, boost::asio::any_io_executor executor,
                         detail::ReadHandler handler) {
    start_op(std::move(executor), std::move(handler), false, [buffer](Stream& view) {
        return view.write_some(std::span<const char>(static_cast<const char*>(buffer.data()), buffer.size()));
    });
}

// ---- Session ----------------------------------------------------------------

Session::Session(std::unique_ptr<Transport> transport, Role role, Config config)
    : core_(std::make_shared<Core>(std::move(transport), role, config)), task_(runtime::spawn(Core::run(core_))) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;  // dropping the task aborts it, which ends the session

awaitable<std::optional<Stream>> Session::accept() {
    // Its own owner: the session may be dropped while this waits.
    const std::shared_ptr<Core> owner = core_;
    auto& core = *owner;
    co_await core.wait_until(core.accept_q, [&] { return !core.backlog.empty() || core.ended || core.remote_go_away.has_value(); });
    std::lock_guard lock(core.mutex);
    // Waiting streams are handed out even after the session has ended or the peer has gone away,
    // because they may hold data that is still unread.
    if (!core.backlog.empty()) {
        auto s = std::move(core.backlog.front());
        core.backlog.pop_front();
        co_return Stream(owner, std::move(s));
    }
    if (core.ended) {
        if (core.failure && core.failure->code == errc::protocol_error)
            throw Error(errc::protocol_error, core.failure->text);
        if (core.failure && core.failure->failed)
            throw Error(errc::session_ended, core.failure->text);
        // A clean end and a close from this side both mean that no more streams will come.
        co_return std::nullopt;
    }
    const auto code = *core.remote_go_away;
    if (code == go_away::Normal) co_return std::nullopt;
    throw Error(errc::went_away, code == go_away::ProtocolError   ? "the peer went away: protocol error"
                                 : code == go_away::InternalError ? "the peer went away: internal error"
                                                                  : fmt::format("the peer went away: code {}", code));
}

// Does not wait for the peer's ACK: the stream can be written at once, within the initial window,
// and a refusal shows up later as a reset.
awaitable<Stream> Session::open() {
    auto& core = *core_;
    std::shared_ptr<StreamState> s;
    {
        std::lock_guard lock(core.mutex);
        if (core.ended) throw core.session_error_locked();
        if (core.remote_go_away || core.local_go_away) throw Error(errc::went_away, "the session is going away");
        if (core.streams.size() >= core.config.max_streams) throw Error(errc::too_many_streams, "too many streams");
        const auto id = core.next_id;
        core.next_id += 2;
        s = std::make_shared<StreamState>(id, core.config.stream_window);
        core.streams.emplace(id, s);
        // SYN is queued under the same lock that picks the id, so ids go out in rising order and
        // no data of the stream can get ahead of it.
        core.enqueue_locked(encode_frame(Header{.type = static_cast<std::uint8_t>(FrameType::WindowUpdate),
                                                .flags = flag::SYN,
                                                .stream_id = id,
                                                .length = core.config.stream_window - StreamState::kInitialWindow}));
    }
    Core::wake(core.out_q);
    co_return Stream(core_, std::move(s));
}

// Returns once the frame has been written, or throws if the session ends first. Open streams go
// on; from here open() throws and new streams of the peer are refused with RST.
awaitable<void> Session::go_away(std::uint32_t code) {
    const std::shared_ptr<Core> owner = core_;  // outlives a session dropped meanwhile
    auto& core = *owner;
    std::uint64_t seq;
    {
        std::lock_guard lock(core.mutex);
        core.local_go_away = true;
        seq = core.enqueue_locked(
            encode_frame(Header{.type = static_cast<std::uint8_t>(FrameType::GoAway), .length = code}));
    }
    Core::wake(core.out_q);
    co_await core.wait_written(seq);
}

awaitable<std::optional<std::string>> Session::ended() {
    const std::shared_ptr<Core> owner = core_;  // outlives a session dropped meanwhile
    auto& core = *owner;
    co_await core.wait_until(core.ended_q, [&] { return core.ended; });
    std::lock_guard lock(core.mutex);
    // A close from this side has a text too; only a clean end of the transport gives nothing.
    if (core.failure) co_return core.failure->text;
    co_return std::nullopt;
}

std::size_t Session::accepts_waiting() const {
    // The queue's own mutex guards its list of waiters; Core::mutex does not.
    std::lock_guard lock(core_->accept_q.mutex());
    return core_->accept_q.size();
}

std::size_t Session::stream_count() const {
    std::lock_guard lock(core_->mutex);
    // Includes streams not yet accepted, but not those reset or closed both ways, even if a handle
    // to them still exists.
    return core_->streams.size();
}

}  // namespace wrenfold::yamux
