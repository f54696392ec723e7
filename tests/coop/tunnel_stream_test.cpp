/*
 * Checks the host tunnel's building blocks without a Node peer: which tunnel URLs are refused, how
 * the retry delay grows, and how one player stream is relayed to a LAN world. The stream tests use
 * an in-process pair of Yamux sessions, where the server end plays the relay and the client end
 * plays the host. A stream starts with a length-prefixed JSON preamble, and what follows goes to
 * an echo world and comes back. Each case compares the relay's final text, where an empty optional
 * means a normal end, and in the successful ones the echoed bytes too.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/origins.hpp"
#include "coop/tunnel.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "support/coop/echo_world.hpp"
#include "support/yamux/pair.hpp"

namespace wrenfold::coop::tunnel {
namespace {

using namespace std::chrono_literals;
using wrenfold::runtime::testing::block_on;

TEST(TunnelUrl, TheHostTokenGoesOnlyToTheBackendsHostOverWssOrLoopbackWs) {
    struct Case {
        std::string backend, url;
        // Empty when the URL is accepted, otherwise the exact refusal text, which names the URL's
        // host and not the backend's.
        std::optional<std::string> refused;
    };
    const std::vector<Case> cases{
        {"http://127.0.0.1:9", "ws://127.0.0.1:7/tunnel/s", std::nullopt},
        {"http://127.0.0.1:9", "wss://127.0.0.1/tunnel/s", std::nullopt},
        {"https://backend.example", "wss://backend.example/tunnel/s", std::nullopt},
        {"https://backend.example", "ws://backend.example/tunnel/s", "refused tunnel URL backend.example"},
        {"https://backend.example", "wss://evil.example/tunnel/s", "refused tunnel URL evil.example"},
        {"https://backend.example", "wss://backend.example.evil/x", "refused tunnel URL backend.example.evil"},
        {"https://backend.example", "https://backend.example/x", "refused tunnel URL backend.example"},
        {"http://127.0.0.1:9", "ws://localhost:7/x", "refused tunnel URL localhost"},
    };
    for (const auto& c : cases) {
        // The verdict depends on the configured backend, so it is replaced before each check. The
        // ports differ in the accepted loopback case (9 and 7): hosts are compared, not ports.
        config::origins::replace("backend", c.backend);
        EXPECT_EQ(refused_tunnel_url(c.url), c.refused) << c.url;
    }
    config::origins::reset();
}

// The arguments are the last delay and how long the session lasted. The delay doubles up to 30 s,
// so 16 s gives 30 s and not 32 s; a session longer than 60 s puts it back to 1 s.
TEST(TunnelRetry, DoublesToTheCapAndStartsAgainAfterALongSession) {
    EXPECT_EQ(next_retry_delay(1s, 1s), 2s);
    EXPECT_EQ(next_retry_delay(2s, 1s), 4s);
    EXPECT_EQ(next_retry_delay(16s, 1s), 30s);
    EXPECT_EQ(next_retry_delay(30s, 1s), 30s);
    EXPECT_EQ(next_retry_delay(8s, 61s), 1s);
    EXPECT_EQ(next_retry_delay(8s, 60s), 16s);  // exactly the mark does not count
}

using testing::coop::EchoWorld;

// The length-prefixed preamble; `length` pads the JSON with blanks (or cuts it).
std::string preamble(std::string json, std::optional<std::uint32_t> padded = std::nullopt) {
    // The prefix is four bytes, most significant first. "{}" gives 00 00 00 02, while a padded
    // length of 4097 gives 00 00 10 01 and a body grown to 4097 bytes, so prefix and body agree.
    const std::uint32_t length = padded.value_or(static_cast<std::uint32_t>(json.size()));
    json.resize(length, ' ');
    std::string out{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                    static_cast<char>(length)};
    return out + json;
}

struct Outcome {
    std::optional<std::string> relay;  // what handle_player_stream ended with
    std::string echoed;                // what came back to the relay's side
};

// The relay's side opens a stream, writes `first` and half-closes; the host's
// side relays it to `port`.
awaitable<void> send_and_close(yamux::Stream& stream, std::string bytes) {
    try {
        co_await stream.write_all(bytes);
        co_await stream.close_write();
    } catch (const yamux::Error&) {
        // the host reset the stream
    }
}

// Runs both ends of one stream. The writer is a separate task because flow control can hold back a
// large write until the host reads; awaiting it before accept could block for good.
awaitable<Outcome> through_tunnel(yamux::Session& relay, yamux::Session& host, std::string first, std::uint16_t port) {
    auto stream = co_await relay.open();
    auto writer = runtime::spawn(send_and_close(stream, std::move(first)));
    auto accepted = co_await host.accept();
    auto relayed = runtime::spawn(handle_player_stream(std::move(*accepted), port));
    Outcome out;
    char buf[4096];
    try {
        for (;;) {
            const auto n = co_await stream.read_some(buf);
            if (n == 0) break;
            out.echoed.append(buf, n);
        }
    } catch (const yamux::Error&) {
        // a failed relay resets the stream
    }
    // The writer holds a reference to the local stream, so it must finish before this frame goes
    // away.
    co_await writer.join();
    out.relay = co_await relayed.join();
    co_return out;
}

class PlayerStream : public runtime::testing::RuntimeFixture {
  protected:
    void SetUp() override {
        RuntimeFixture::SetUp();
        pair = testing::yamux::make_session_pair();
    }
    // Drops the sessions while the runtime is still up and restores the global timing, which a
    // test may have shortened.
    void TearDown() override {
        pair = {};
        TUNNEL_TIMING = {};
        RuntimeFixture::TearDown();
    }
    // The server end is the relay and the client end is the host, the same roles as in the real
    // tunnel.
    Outcome relay(std::string first, std::uint16_t port) {
        return block_on(through_tunnel(*pair.server, *pair.client, std::move(first), port));
    }

    testing::yamux::SessionPair pair;
    EchoWorld world;
};

TEST_F(PlayerStream, RelaysAPlayerByteExactAfterAPreambleOfUpTo4096Bytes) {
    std::string game(300 * 1000, '\0');
    // The factor 13 is odd, so 256 neighbouring bytes all differ and a lost or swapped byte shows
    // up in the comparison.
    for (std::size_t i = 0; i < game.size(); ++i) game[i] = static_cast<char>(i * 13 + 5);
    const auto small = relay(preamble(R"({"peer_ip":"203.0.113.9"})") + game, world.port());
    EXPECT_EQ(small.relay, std::nullopt);
    EXPECT_TRUE(small.echoed == game);
    // The largest accepted preamble, with keys the host does not know.
    const auto largest = relay(preamble(R"({"peer_ip":"203.0.113.9","region":"eu"})", 4096) + "ping", world.port());
    EXPECT_EQ(largest.relay, std::nullopt);
    EXPECT_EQ(largest.echoed, "ping");
    const auto bare = relay(preamble("{}") + "x", world.port());
    EXPECT_EQ(bare.relay, std::nullopt);
    EXPECT_EQ(bare.echoed, "x");
}

TEST_F(PlayerStream, ABadPreambleOrAnAbsentWorldEndsOnlyThatStream) {
    // One byte over the limit of 4096 that the previous test accepts.
    EXPECT_EQ(relay(preamble("{}", 4097), world.port()).relay, "preamble too large: 4097");
    // Four zero bytes announce an empty body, which is not valid JSON. rfind with position 0 is a
    // prefix test, and value_or turns a normal end into a mismatch.
    EXPECT_EQ(relay(std::string(4, '\0'), world.port()).relay.value_or("").rfind("preamble json: ", 0), 0u);
    // Valid JSON, but an array where an object is expected.
    EXPECT_EQ(relay(preamble("[1,2]"), world.port()).relay.value_or("").rfind("preamble json: ", 0), 0u);
    EXPECT_EQ(relay("ab", world.port()).relay, "preamble length: unexpected end of stream");
    // The whole preamble is 4 + 10 = 14 bytes; cut to 8, it has its length and four of the ten
    // body bytes.
    EXPECT_EQ(relay(preamble("{}", 10).substr(0, 8), world.port()).relay, "preamble body: unexpected end of stream");

    // A port where nothing listens: bound, then closed.
    std::uint16_t closed_port;
    {
        EchoWorld gone;
        closed_port = gone.port();
    }
    EXPECT_EQ(relay(preamble("{}"), closed_port).relay, fmt::format("dial LAN {}: Connection refused", closed_port));

    // The session and the next player are unharmed.
    EXPECT_EQ(relay(preamble("{}") + "still here", world.port()).echoed, "still here");
}

awaitable<std::optional<std::string>> silent_player(yamux::Session& relay, yamux::Session& host, std::uint16_t port) {
    auto stream = co_await relay.open();
    // Sends half of the four-byte length and does not half-close, so the host has to wait for the
    // rest instead of seeing the end of the stream. The local stream stays open until the handler
    // returns.
    co_await stream.write_all(std::string("\0\0", 2));
    auto accepted = co_await host.accept();
    co_return co_await handle_player_stream(std::move(*accepted), port);
}

TEST_F(PlayerStream, APreambleThatNeverComesTimesOut) {
    TUNNEL_TIMING.reply_timeout = 100ms;
    EXPECT_EQ(block_on(silent_player(*pair.server, *pair.client, world.port())), "preamble length: timed out");
}

}  // namespace
}  // namespace wrenfold::coop::tunnel
