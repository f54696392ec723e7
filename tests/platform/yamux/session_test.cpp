/*
 * Checks the multiplexing session at the level of single frames. In most tests a session runs on
 * the runtime at one end of a socket pair, while the test thread writes and reads raw frames at
 * the other and uses block_on to wait for the session's coroutines. The fixture sets up both ends
 * and performs the opening handshake of a stream. Sessions are clients unless a test says
 * otherwise, so the peer opens streams with even ids. The last test joins two real sessions and
 * sends bulk data through both.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/yamux/asio_transport.hpp"
#include "platform/yamux/session.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "support/eventually.hpp"
#include "support/yamux/pair.hpp"

namespace wrenfold::yamux {
namespace {

using namespace std::chrono_literals;
using runtime::testing::block_on;

// The payload is filled for Data frames only. In the other types the header's length is a value,
// such as a window grant, a ping's number or a go-away code, and no bytes follow.
struct Frame {
    Header header;
    std::string payload;
};

// The length is stated apart from the payload, so a test can announce bytes that it never sends.
Header data(std::uint32_t id, std::uint32_t length, std::uint16_t flags = 0) {
    return {.type = static_cast<std::uint8_t>(FrameType::Data), .flags = flags, .stream_id = id, .length = length};
}
// Also the carrier for stream control: with a delta of 0 and a flag it opens a stream (SYN) or
// resets it (RST) without granting any window.
Header window(std::uint32_t id, std::uint32_t delta, std::uint16_t flags = 0) {
    return {.type = static_cast<std::uint8_t>(FrameType::WindowUpdate), .flags = flags, .stream_id = id, .length = delta};
}

// The far end of a socket pair, spoken to frame by frame from the test thread.
class RawPeer {
  public:
    // Takes ownership of the descriptor, which is closed by close() or by the destructor.
    explicit RawPeer(int fd) : fd_(fd) {}
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Writes the header as given; its length is not adjusted to the payload, so the caller keeps
    // the two in step.
    void send(const Header& h, std::string_view payload = {}) { send_bytes(encode_frame(h, payload.data(), payload.size())); }
    void send_bytes(std::string_view bytes) {
        while (!bytes.empty()) {
            // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing
            // to a closed session into a failed assertion instead of a SIGPIPE that would kill the
            // test program.
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Leaves -1 behind, so the destructor does not close a descriptor number that may have been
    // reused.
    void close() { ::close(std::exchange(fd_, -1)); }

    // Sends `bytes` over and over without reading, until the session has
    // taken nothing for `stall`; the count it took, at most `cap`.
    std::size_t send_until_refused(std::string_view bytes, std::size_t cap, std::chrono::milliseconds stall) {
        // `sent` is the total taken, `at` the place in `bytes` where the next send goes on.
        std::size_t sent = 0, at = 0;
        auto last = std::chrono::steady_clock::now();
        while (sent < cap && std::chrono::steady_clock::now() - last < stall) {
            const auto n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            // A full socket buffer and a real error are treated alike: neither moves `last`, so
            // both end the loop once `stall` has passed.
            if (n <= 0) {
                ::usleep(1000);
                continue;
            }
            sent += static_cast<std::size_t>(n);
            // Continues inside a frame after a partial send, so the stream stays well framed. With
            // 12 bytes and 5 taken, `at` is 5; the remaining 7 bring it to 12 % 12 = 0 and the
            // pattern starts over.
            at = (at + static_cast<std::size_t>(n)) % bytes.size();
            last = std::chrono::steady_clock::now();
        }
        return sent;
    }

    // The next frame, or nothing at the end of the stream.
    std::optional<Frame> read() {
        std::string head(kHeaderSize, '\0');
        // Nothing comes back both at the end of the stream and after a timeout, but the timeout
        // has by then been recorded as a failure.
        if (!read_exactly(head.data(), head.size())) return std::nullopt;
        Frame f{decode_header(reinterpret_cast<const unsigned char*>(head.data())), {}};
        // Reading `length` bytes after any other type would swallow the frames that follow: a ping
        // of value 7 has no 7 bytes behind it.
        if (static_cast<FrameType>(f.header.type) == FrameType::Data) {
            f.payload.resize(f.header.length);
            if (!read_exactly(f.payload.data(), f.payload.size())) ADD_FAILURE() << "the stream ended inside a frame";
        }
        return f;
    }

    // Skips frames until one of `type` arrives.
    std::optional<Frame> read_until(FrameType type) {
        // Skipped frames are gone for later reads, so a test has to ask for frames in the order
        // the session sends them.
        while (auto f = read())
            if (static_cast<FrameType>(f->header.type) == type) return f;
        return std::nullopt;
    }

    // Whether the session closed its end (after whatever frames were left).
    bool closed_by_session() {
        // A session that stays open is reported by the failure that read_exactly records when its
        // time is up, not by the value returned here.
        while (auto f = read()) {
        }
        return true;
    }

  private:
    // The 30 seconds cover the whole request, not a single receive, so a trickle of bytes cannot
    // extend it. A closed connection returns false without a failure, since for many callers it is
    // the expected end.
    bool read_exactly(char* out, std::size_t size) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (size > 0) {
            pollfd p{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                ADD_FAILURE() << "no frame from the session";
                return false;
            }
            const auto n = ::recv(fd_, out, size, 0);
            if (n <= 0) return false;
            out += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // -1 once closed.
    int fd_;
};

// Owns the two ends of a connection. A test calls start() before anything else, and may call it
// again for a fresh pair.
class YamuxSessionTest : public runtime::testing::RuntimeFixture {
  protected:
    // A session in `role` with the raw peer on the other end.
    void start(Role role = Role::Client, Config config = {}) {
        auto half = testing::yamux::make_half_pair();
        // On a second start(), emplace destroys the previous session before building the new one;
        // the old peer goes just after.
        session.emplace(std::move(half.transport), role, config);
        peer.emplace(half.peer_fd);
    }

    // The peer opens stream `id` and the session accepts it.
    Stream open_from_peer(std::uint32_t id) {
        // A window update with SYN opens the stream. The delta of 0 adds nothing to the window it
        // starts with.
        peer->send(window(id, 0, flag::SYN));
        auto stream = block_on(session->accept());
        EXPECT_TRUE(stream);
        // Takes the session's acknowledgement off the wire. Later tests look for a FIN, RST or
        // grant in the next window update, and would get this one instead if it were left unread.
        auto ack = peer->read_until(FrameType::WindowUpdate);
        EXPECT_TRUE(ack && ack->header.stream_id == id && ack->header.has(flag::ACK));
        return std::move(*stream);
    }

    // The session goes first, while its peer and the runtime it works on still exist.
    void TearDown() override {
        session.reset();
        peer.reset();
        RuntimeFixture::TearDown();
    }

    std::optional<Session> session;
    std::optional<RawPeer> peer;
};

// Gathers exactly `n` bytes over as many reads as that takes, or fewer if the stream ends first,
// which the caller sees from the size. A reset arrives as an exception instead.
awaitable<std::string> read_n(Stream& s, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const auto k = co_await s.read_some(std::span<char>(out.data() + got, n - got));
        if (k == 0) break;
        got += k;
    }
    out.resize(got);
    co_return out;
}

// A read of 0 bytes marks the peer's FIN. `s` is held by reference and has to outlive the
// coroutine.
awaitable<std::string> read_to_end(Stream& s) {
    std::string out;
    char buf[4096];
    for (;;) {
        const auto k = co_await s.read_some(buf);
        if (k == 0) co_return out;
        out.append(buf, k);
    }
}

// The text is taken by value so that the coroutine owns it; a spawned writer may run on after the
// caller's argument is gone.
awaitable<void> write_text(Stream& s, std::string text) {
    co_await s.write_all(text);
}

TEST_F(YamuxSessionTest, AcceptedStreamCarriesBytesAndHalfClosesBothWays) {
    start();
    auto stream = open_from_peer(2);
    EXPECT_EQ(stream.id(), 2u);

    peer->send(data(2, 5), "hello");
    // An empty Data frame may carry the FIN; it ends the peer's direction only.
    peer->send(data(2, 0, flag::FIN));
    EXPECT_EQ(block_on(read_to_end(stream)), "hello");

    // Our side may still write after the peer's FIN.
    block_on(write_text(stream, "world"));
    auto f = peer->read_until(FrameType::Data);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.stream_id, 2u);
    EXPECT_EQ(f->payload, "world");
    block_on(stream.close_write());
    // The session sends its own FIN on a window update, so no Data frame is to be expected here.
    auto fin = peer->read_until(FrameType::WindowUpdate);
    ASSERT_TRUE(fin);
    EXPECT_TRUE(fin->header.has(flag::FIN));
    // With a FIN in both directions the session forgets the stream, though the `stream` handle
    // still exists.
    EXPECT_EQ(session->stream_count(), 0u);
}

TEST_F(YamuxSessionTest, AnswersPingsWithTheSameValue) {
    start();
    // SYN marks the question and ACK the answer; the value travels in the length field, on stream
    // 0.
    peer->send(Header{.type = static_cast<std::uint8_t>(FrameType::Ping), .flags = flag::SYN, .length = 0xC0FFEE});
    auto pong = peer->read_until(FrameType::Ping);
    ASSERT_TRUE(pong);
    EXPECT_TRUE(pong->header.has(flag::ACK));
    EXPECT_EQ(pong->header.length, 0xC0FFEEu);
    EXPECT_EQ(pong->header.stream_id, 0u);
}

TEST_F(YamuxSessionTest, APeerThatReadsNothingIsNotReadWhileItsAnswersWait) {
    // Pings and streams it cannot have, each answered; the answers wait for
    // room in the outbox, so the peer stops being read instead of the outbox growing.
    const std::string ping =
        encode_frame(Header{.type = static_cast<std::uint8_t>(FrameType::Ping), .flags = flag::SYN, .length = 1});
    std::string refused;
    // Builds 64 opening frames with the even ids 2 to 128. With max_streams at 0 each is answered
    // with a refusal, and none can be kept.
    for (std::uint32_t id = 2; id < 2 + 2 * 64; id += 2) refused += encode_frame(window(id, 0, flag::SYN));
    for (const auto& [name, bytes] : {std::pair{"pings", ping}, std::pair{"refused streams", refused}}) {
        SCOPED_TRACE(name);
        start(Role::Client, Config{.max_streams = 0, .outbox_limit = 1024});
        // 64 MiB is far more than the buffers on the way can hold, so a session that went on
        // reading would take well over the 8 MiB allowed below.
        constexpr std::size_t kFlood = 64u << 20;
        const std::size_t taken = peer->send_until_refused(bytes, kFlood, 500ms);
        // What the socket buffers and one read of the session hold, not the flood.
        EXPECT_LT(taken, 8u << 20);
        // Ends the flooded session before the next pattern gets a fresh pair.
        session.reset();
    }
}

TEST_F(YamuxSessionTest, ProtocolViolationsEndTheSessionWithGoAway) {
    struct Case {
        const char* name;
        std::function<void(RawPeer&)> misbehave;
        std::string error;
    };
    // Each case breaks one rule and names the exact error. Stream 1 has the wrong parity because
    // odd ids belong to the client, which here is the session. The overrun announces 256 * 1024 +
    // 1 = 262145 bytes against a window of 262144, one byte too many.
    const std::vector<Case> cases{
        {"bad version",
         [](RawPeer& p) {
             auto h = window(2, 0, flag::SYN);
             h.version = 1;
             p.send(h);
         },
         "protocol error: unsupported version 1"},
        {"unknown type", [](RawPeer& p) { p.send(Header{.type = 4}); }, "protocol error: unknown frame type 4"},
        {"wrong parity", [](RawPeer& p) { p.send(window(1, 0, flag::SYN)); },
         "protocol error: the peer opened stream 1 of the wrong parity"},
        {"window overrun",
         [](RawPeer& p) {
             // A proper opening first, so that the window is the only thing wrong.
             p.send(window(2, 0, flag::SYN));
             // The header alone is enough: the payload is never read.
             p.send(data(2, 256 * 1024 + 1));
         },
         "protocol error: 262145 bytes of data beyond the receive window (262144 left) of stream 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        c.misbehave(*peer);
        // The overrun case opens a valid stream before it misbehaves, so accept may hand out a
        // stream before it throws.
        std::vector<Stream> accepted;
        try {
            while (auto s = block_on(session->accept())) accepted.push_back(std::move(*s));
            // An empty result from accept is how an orderly end looks; a violation must surface as
            // an error.
            ADD_FAILURE() << "the session ended cleanly";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), make_error_code(errc::protocol_error));
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // The peer is told the reason before the connection closes. Skipping to this type passes
        // over an acknowledgement sent earlier.
        auto away = peer->read_until(FrameType::GoAway);
        ASSERT_TRUE(away);
        EXPECT_EQ(away->header.length, go_away::ProtocolError);
        EXPECT_TRUE(peer->closed_by_session());
    }
}

TEST_F(YamuxSessionTest, ViolationInsideTheWindowKeepsTheSessionWhenItConcernsOneStream) {
    start();
    // RST mid-stream: the data before it is still read, then the stream fails.
    auto reset = open_from_peer(2);
    peer->send(data(2, 3), "abc");
    peer->send(window(2, 0, flag::RST));
    // Exactly the three bytes sent before the reset, so this read does not run into the failure;
    // the next byte does.
    EXPECT_EQ(block_on(read_n(reset, 3)), "abc");
    try {
        block_on(read_n(reset, 1));
        ADD_FAILURE() << "read after RST";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), make_error_code(errc::stream_reset));
        EXPECT_EQ(std::string(e.what()), "the stream was reset by the peer");
    }
    // The reset closes both directions, so writing fails too.
    EXPECT_THROW(block_on(write_text(reset, "x")), Error);

    // Data after the peer's own FIN resets only that stream.
    auto late = open_from_peer(4);
    peer->send(data(4, 0, flag::FIN));
    peer->send(data(4, 4), "late");
    // open_from_peer has already read the acknowledgement of stream 4, so the next window update
    // is the reset.
    auto rst = peer->read_until(FrameType::WindowUpdate);
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->header.stream_id, 4u);
    EXPECT_TRUE(rst->header.has(flag::RST));
    EXPECT_THROW(block_on(write_text(late, "x")), Error);

    // The session goes on.
    auto next = open_from_peer(6);
    peer->send(data(6, 2), "ok");
    EXPECT_EQ(block_on(read_n(next, 2)), "ok");
}

TEST_F(YamuxSessionTest, HonoursThePeersWindowAndSplitsDataAt16KiB) {
    start();
    auto stream = open_from_peer(2);
    // 300 KiB against a window of 256 KiB: the last 44 KiB cannot leave before the peer grants
    // more.
    const std::string payload(300 * 1024, 'p');
    // Spawned, because the write cannot finish until this thread has read the data and sent a
    // grant; waiting for it here would hang.
    auto writer = runtime::spawn(write_text(stream, payload));
    std::size_t received = 0;
    while (received < 256 * 1024) {
        auto f = peer->read_until(FrameType::Data);
        ASSERT_TRUE(f);
        EXPECT_LE(f->payload.size(), 16u * 1024);
        received += f->payload.size();
    }
    // Exact, since a session going past the window would overshoot this sum.
    EXPECT_EQ(received, 256u * 1024);
    // Nothing more until the peer grants window: no data comes before the
    // answer to a ping sent after the window ran out.
    peer->send(Header{.type = static_cast<std::uint8_t>(FrameType::Ping), .flags = flag::SYN, .length = 7});
    for (;;) {
        auto f = peer->read();
        ASSERT_TRUE(f);
        if (static_cast<FrameType>(f->header.type) == FrameType::Ping) break;
        EXPECT_NE(static_cast<FrameType>(f->header.type), FrameType::Data) << "data beyond the window";
    }
    // The writer still holds the 44 KiB that did not fit.
    EXPECT_FALSE(writer.is_finished());
    // 64 KiB covers the remaining 44, so one grant is enough to finish.
    peer->send(window(2, 64 * 1024));
    while (received < payload.size()) {
        auto f = peer->read_until(FrameType::Data);
        ASSERT_TRUE(f);
        received += f->payload.size();
    }
    writer.wait();
}

TEST_F(YamuxSessionTest, GrantsWindowBackAsTheReaderConsumes) {
    start();
    auto stream = open_from_peer(2);
    // Uses up the entire window at once, so the peer may send nothing more until it gets a grant.
    peer->send(data(2, 256 * 1024), std::string(256 * 1024, 'g'));
    EXPECT_EQ(block_on(read_n(stream, 128 * 1024)).size(), 128u * 1024);
    // Having read half the window, the session gives that half back, and the first update must
    // carry it whole.
    auto update = peer->read_until(FrameType::WindowUpdate);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->header.stream_id, 2u);
    EXPECT_EQ(update->header.length, 128u * 1024);
    // The granted window may be used at once.
    peer->send(data(2, 128 * 1024), std::string(128 * 1024, 'h'));
    // The 128 KiB left from before plus the 128 KiB just sent: together a full window, the most
    // that may lie unread.
    EXPECT_EQ(block_on(read_n(stream, 256 * 1024)).size(), 256u * 1024);
}

TEST_F(YamuxSessionTest, RefusesStreamsBeyondTheLimit) {
    start(Role::Client, Config{.max_streams = 2});
    // Both handles are kept, so two streams are open when the third one asks.
    auto a = open_from_peer(2);
    auto b = open_from_peer(4);
    peer->send(window(6, 0, flag::SYN));
    auto rst = peer->read_until(FrameType::WindowUpdate);
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->header.stream_id, 6u);
    EXPECT_TRUE(rst->header.has(flag::RST));
}

TEST_F(YamuxSessionTest, TheEndOfTheTransportReachesAcceptAndEveryStream) {
    start();
    auto stream = open_from_peer(2);
    peer->close();
    // The peer left without a GoAway, yet accept reports a plain end rather than an error. The
    // open stream never got its FIN, so reading and writing on it fail instead of looking
    // complete.
    EXPECT_FALSE(block_on(session->accept()));
    EXPECT_THROW(block_on(read_n(stream, 1)), Error);
    EXPECT_THROW(block_on(write_text(stream, "x")), Error);
    EXPECT_EQ(block_on(session->ended()), std::nullopt);
}

TEST_F(YamuxSessionTest, ASessionDroppedWhileAnAcceptWaitsEndsThatAccept) {
    start();
    auto accepting = runtime::spawn(session->accept());
    // Waits until the accept is really pending; otherwise the session could be dropped before the
    // coroutine had begun to wait, and the test would not exercise the wake-up.
    ASSERT_TRUE(testing::eventually([&] { return session->accepts_waiting() == 1; }));
    session.reset();
    EXPECT_FALSE(block_on(accepting.join()));
}

TEST_F(YamuxSessionTest, GoAwayBothWays) {
    start();
    peer->send(Header{.type = static_cast<std::uint8_t>(FrameType::GoAway), .length = go_away::Normal});
    // After the peer's GoAway no more streams will come, so accept ends cleanly, and opening one
    // is an error.
    EXPECT_FALSE(block_on(session->accept()));
    EXPECT_THROW(block_on(session->open()), Error);

    // A fresh connection in the other role, so the peer is now the client and opens odd ids.
    start(Role::Server);
    block_on(session->go_away());
    auto away = peer->read_until(FrameType::GoAway);
    ASSERT_TRUE(away);
    EXPECT_EQ(away->header.length, go_away::Normal);
    // Streams the peer opens afterwards are refused.
    peer->send(window(1, 0, flag::SYN));
    auto rst = peer->read_until(FrameType::WindowUpdate);
    ASSERT_TRUE(rst && rst->header.has(flag::RST));
}

// Runs until accept reports the end of the session, serving the streams side by side so that a
// slow one does not hold up the rest.
awaitable<void> echo_all(Session& server) {
    while (auto stream = co_await server.accept()) {
        // The detached coroutine lives on after this turn of the loop, so it shares ownership of
        // the stream.
        auto s = std::make_shared<Stream>(std::move(*stream));
        runtime::spawn([s]() -> awaitable<void> {
            char buf[8192];
            for (;;) {
                // Completes as soon as one byte is there instead of waiting to fill the buffer.
                // as_tuple returns the end of the stream as a result with a count of 0, where a
                // plain await would throw.
                const auto n = co_await boost::asio::async_read(*s, boost::asio::buffer(buf),
                                                                boost::asio::transfer_at_least(1),
                                                                boost::asio::as_tuple(boost::asio::use_awaitable));
                if (std::get<1>(n) == 0) break;
                co_await boost::asio::async_write(*s, boost::asio::buffer(buf, std::get<1>(n)), boost::asio::use_awaitable);
            }
            // Passes the end on to the client, whose read_to_end would otherwise never return.
            co_await s->close_write();
        }).detach();
    }
}

awaitable<std::string> round_trip(Session& client, std::string payload) {
    auto stream = co_await client.open();
    // Writing and reading have to overlap: a payload far larger than the window would stall if
    // sent first, as the echo stops once its own window is full and then no longer reads.
    auto writer = runtime::spawn([&stream, &payload]() -> awaitable<void> {
        co_await stream.write_all(payload);
        co_await stream.close_write();
    });
    auto echoed = co_await read_to_end(stream);
    // The writer refers to this coroutine's stream and payload, so it must be done before they go.
    co_await writer.join();
    co_return echoed;
}

TEST_F(YamuxSessionTest, ClientAndServerRolesEchoManyStreamsByteExact) {
    auto pair = testing::yamux::make_session_pair();
    Session& client = *pair.client;
    auto echo = runtime::spawn(echo_all(*pair.server));

    std::vector<runtime::Task<std::string>> rounds;
    std::vector<std::string> payloads;
    for (int i = 0; i < 4; ++i) {
        std::string p(3 * 1000 * 1000, '\0');
        // A pattern that differs per stream, so bytes landing in the wrong one show up: stream 1
        // starts with 7, and its byte 10 is (310 + 7) & 0xFF = 61, where stream 0 has 54.
        for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<char>((k * 31 + i * 7) & 0xFF);
        payloads.push_back(std::move(p));
    }
    // All four are under way before the first is waited for, so their frames share the connection.
    for (int i = 0; i < 4; ++i) rounds.push_back(runtime::spawn(round_trip(client, payloads[i])));
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 3 MB.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(rounds[i].wait() == payloads[i]) << "stream " << i;
}

}  // namespace
}  // namespace wrenfold::yamux
