/*
 * Drives the WebSocket client against servers and proxies started by the tests, and checks both
 * what the client reads and what the other end recorded. Tests connect through open, or through
 * connect_failure when an error is expected, and block_on runs the client's coroutines to their
 * end. The two ends work independently, so a test waits for the server to have seen something
 * before it looks at the server's records. The last test leaves block_on aside and shares one
 * connection among the threads of its own io_context.
 */
#include "platform/websocket/client.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/runtime_test_support.hpp"
#include "support/eventually.hpp"
#include "support/http/environment.hpp"
#include "support/http/fake_proxy.hpp"
#include "support/http/socks_proxy.hpp"
#include "support/websocket/tls_front.hpp"
#include "support/websocket/ws_server.hpp"

namespace wrenfold::websocket {
namespace {

using wrenfold::runtime::testing::block_on;
using testing::websocket::Answer;
using testing::websocket::WsServer;
namespace asio = boost::asio;

class WebSocketClientTest : public wrenfold::runtime::testing::RuntimeFixture {
  protected:
    testing::http::ScopedEnv env_;
    // The proxy settings are cleared before build, so that the machine's own environment does not
    // steer the tests. env_ must stay declared above client_, because members are initialised in
    // declaration order and this initialiser uses it.
    net::Client client_ = [this] {
        env_.without_proxies();
        return net::ClientBuilder().build();
    }();
};

// url and headers are taken by value so that the coroutine owns them once the call has returned.
// client is only referred to and has to outlive the coroutine.
awaitable<Connection> open(const net::Client& client, std::string url, std::vector<net::Header> headers = {}) {
    // Named first: g++ 12 destroys a temporary of a co_await full-expression twice.
    ConnectOptions options{std::move(url), std::move(headers), std::nullopt};
    auto connect = Connection::connect(client, std::move(options));
    co_return co_await std::move(connect);
}

// The kind and text of the error a connect throws.
std::pair<Error::Kind, std::string> connect_failure(const net::Client& client, ConnectOptions options) {
    try {
        block_on(Connection::connect(client, std::move(options)));
    } catch (const Error& e) {
        return {e.kind(), e.what()};
    }
    // ADD_FAILURE rather than FAIL, because FAIL returns without a value and this function has to
    // return a pair.
    ADD_FAILURE() << "connected";
    return {};
}

TEST_F(WebSocketClientTest, SendsTheUpgradeWithItsHeadersAndExchangesMessages) {
    WsServer server;
    auto connection = block_on(open(client_, server.url("/api/connect?x=1"),
                               {{"Authorization", "Bearer secret", true}, {"X-Launcher-HWID", "abc"}}));
    // The upgrade is waited for before it is read by index, since an empty list would have no
    // element 0.
    ASSERT_TRUE(server.wait_for_upgrades(1));
    const auto upgrade = server.upgrades()[0];
    EXPECT_EQ(upgrade.method, "GET");
    EXPECT_EQ(upgrade.path, "/api/connect");
    EXPECT_EQ(upgrade.query, "x=1");
    EXPECT_EQ(upgrade.header("Authorization"), "Bearer secret");
    EXPECT_EQ(upgrade.header("X-Launcher-HWID"), "abc");
    EXPECT_EQ(upgrade.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    // No subprotocol was asked for, so the header has to be absent.
    EXPECT_FALSE(upgrade.header("Sec-WebSocket-Protocol"));

    block_on(connection.send_text(R"({"type":"hello"})"));
    // The length is given because the data starts with a zero byte: from the bare literal the
    // string would be empty.
    block_on(connection.send_binary(std::string("\x00\x01\xff", 3)));
    ASSERT_TRUE(server.wait_for_received(2));
    EXPECT_EQ(server.received()[0].kind, MessageKind::Text);
    EXPECT_EQ(server.received()[0].data, R"({"type":"hello"})");
    EXPECT_EQ(server.received()[1].kind, MessageKind::Binary);
    EXPECT_EQ(server.received()[1].data, std::string("\x00\x01\xff", 3));

    ASSERT_TRUE(server.send_text("update"));
    // 70,000 bytes is more than the 65,535 that a 16-bit frame length can express, so this frame
    // uses the 64-bit form.
    ASSERT_TRUE(server.send_binary(std::string(70'000, 'b')));
    auto first = block_on(connection.read());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, MessageKind::Text);
    EXPECT_EQ(first->data, "update");
    auto second = block_on(connection.read());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, MessageKind::Binary);
    EXPECT_EQ(second->data, std::string(70'000, 'b'));
    EXPECT_TRUE(connection.is_open());
}

TEST_F(WebSocketClientTest, AnswersPingsAndReportsControlFrames) {
    WsServer server;
    auto connection = block_on(open(client_, server.url()));
    ASSERT_TRUE(server.wait_for_accepted(1));
    ASSERT_TRUE(server.ping("p1"));
    // One read is enough for both effects: the ping is handed to the caller, and a pong with the
    // same payload reaches the server without the test sending one.
    auto ping = block_on(connection.read());
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->kind, MessageKind::Ping);
    EXPECT_EQ(ping->data, "p1");
    ASSERT_TRUE(server.wait_for_received(1));
    EXPECT_EQ(server.received()[0].kind, MessageKind::Pong);
    EXPECT_EQ(server.received()[0].data, "p1");

    // The other direction: the server's answer to the client's ping is handed to the reader as a
    // message of its own.
    block_on(connection.ping("c1"));
    auto pong = block_on(connection.read());
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->kind, MessageKind::Pong);
    EXPECT_EQ(pong->data, "c1");
}

TEST_F(WebSocketClientTest, ReportsTheServersCloseCodeThenTheEnd) {
    WsServer server;
    auto connection = block_on(open(client_, server.url()));
    ASSERT_TRUE(server.wait_for_accepted(1));
    ASSERT_TRUE(server.send_text("last"));
    // Codes from 4000 to 4999 are left to applications, so the client has to pass the number on as
    // it came.
    ASSERT_TRUE(server.close(4403, "kicked"));
    // The text was sent before the close and has to be read before it.
    EXPECT_EQ(block_on(connection.read())->data, "last");
    auto close = block_on(connection.read());
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, MessageKind::Close);
    EXPECT_EQ(close->close_code, 4403);
    EXPECT_EQ(close->data, "kicked");
    // The close is delivered once, as a message. The read after it gives the empty optional that
    // marks the end.
    EXPECT_FALSE(block_on(connection.read()));
    EXPECT_FALSE(connection.is_open());
    try {
        block_on(connection.send_text("late"));
        ADD_FAILURE() << "sent after the close";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::Closed);
    }
}

// Reads batches until `count` messages have come, or the end.
std::vector<Message> read_batches(Connection& connection, std::size_t count) {
    std::vector<Message> all;
    while (all.size() < count) {
        auto batch = block_on(connection.read_batch());
        // An empty batch is the end of the connection. Leaving here gives callers a short list,
        // which their size checks catch, where going on would loop without progress.
        if (batch.empty()) break;
        // A batch is taken whole, so the list can end up longer than count.
        for (auto& m : batch) all.push_back(std::move(m));
    }
    return all;
}

TEST_F(WebSocketClientTest, BatchesHoldEveryQueuedMessageInOrderThenTheCloseThenTheEnd) {
    WsServer server;
    auto connection = block_on(open(client_, server.url()));
    ASSERT_TRUE(server.wait_for_accepted(1));
    // More than the client reads ahead, so reading pauses and resumes between batches.
    constexpr std::size_t kCount = 200;
    for (std::size_t i = 0; i < kCount; ++i) {
        // Odd messages are binary and even ones text: message 3 is 1003 bytes of value 3, message
        // 4 is the text "4". A lost, merged or swapped message therefore shows in its kind, size
        // or content.
        ASSERT_TRUE(i % 2 ? server.send_binary(std::string(1000 + i, static_cast<char>(i))) : server.send_text(std::to_string(i)));
    }
    ASSERT_TRUE(server.close(4403, "kicked"));
    // One more than was sent, because the close arrives as a message too.
    const auto all = read_batches(connection, kCount + 1);
    ASSERT_EQ(all.size(), kCount + 1);
    for (std::size_t i = 0; i < kCount; ++i) {
        EXPECT_EQ(all[i].kind, i % 2 ? MessageKind::Binary : MessageKind::Text) << i;
        EXPECT_EQ(all[i].data, i % 2 ? std::string(1000 + i, static_cast<char>(i)) : std::to_string(i)) << i;
    }
    EXPECT_EQ(all.back().kind, MessageKind::Close);
    EXPECT_EQ(all.back().close_code, 4403);
    EXPECT_EQ(all.back().data, "kicked");
    // Both ways of reading report the end after the close, one with an empty batch and the other
    // with an empty optional.
    EXPECT_TRUE(block_on(connection.read_batch()).empty());
    EXPECT_FALSE(block_on(connection.read()));
}

// Sizes at the edges of the frame length encodings and of the client's
// read-ahead buffer, sent in one burst so that receives carry several frames
// and frames span receives, over ws and wss.
TEST_F(WebSocketClientTest, MessagesOfEverySizeArriveWholeAndInOrder) {
    // A frame holds lengths up to 125 in its second byte, up to 65535 in 16 bits and larger ones
    // in 64 bits, so the list has sizes on both sides of each edge. The small ones at the end show
    // that the large ones leave the stream in step.
    const std::vector<std::size_t> sizes{0, 1, 125, 126, 127, 4095, 16 * 1024 + 12, 65535, 65536, 65537, 200'000, 3, 7};
    for (const auto tls : {WsServer::Tls::Off, WsServer::Tls::On}) {
        SCOPED_TRACE(tls == WsServer::Tls::On ? "wss" : "ws");
        WsServer server(tls);
        // The wss server's certificate comes from a test CA, so that round needs a client which
        // trusts the CA file.
        const auto client = tls == WsServer::Tls::On ? net::ClientBuilder().ca_file(server.ca_file()).build() : client_;
        auto connection = block_on(open(client, server.url()));
        ASSERT_TRUE(server.wait_for_accepted(1));
        std::vector<std::string> sent;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            std::string bytes(sizes[i], '\0');
            // The pattern repeats every 251 bytes, which fits no power-of-two buffer, and i shifts
            // its start: message 2 begins 2, 33, 64. A piece that is lost, doubled or moved at a
            // buffer edge changes the content.
            for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>((j * 31 + i) % 251);
            ASSERT_TRUE(server.send_binary(bytes));
            sent.push_back(std::move(bytes));
        }
        const auto all = read_batches(connection, sent.size());
        ASSERT_EQ(all.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(all[i].kind, MessageKind::Binary) << i;
            // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not up to
            // 200,000 bytes of data.
            EXPECT_TRUE(all[i].data == sent[i]) << "message " << i << " of " << sizes[i] << " bytes came as " << all[i].data.size();
        }
    }
}

TEST_F(WebSocketClientTest, ABreakAfterQueuedMessagesComesAfterThem) {
    WsServer server;
    auto connection = block_on(open(client_, server.url()));
    ASSERT_TRUE(server.wait_for_accepted(1));
    // A single read and a batch share the queue.
    ASSERT_TRUE(server.send_text("first"));
    EXPECT_EQ(block_on(connection.read())->data, "first");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(server.send_text("m" + std::to_string(i)));
    ASSERT_TRUE(server.drop());
    // Declared outside the try, so that what was read before the exception can still be compared
    // after it.
    std::vector<std::string> texts;
    try {
        for (;;) {
            auto batch = block_on(connection.read_batch());
            // An empty batch stands for an orderly end, which a dropped connection must not be
            // taken for.
            if (batch.empty()) {
                ADD_FAILURE() << "a clean end after " << texts.size() << " messages";
                break;
            }
            for (auto& m : batch) texts.push_back(m.data);
        }
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::Transport) << e.what();
    }
    // The five texts queued before the break must all come out before the error is thrown. "first"
    // is not among them, as the single read took it.
    EXPECT_EQ(texts, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
}

TEST_F(WebSocketClientTest, ClosesWithItsCode) {
    WsServer server;
    auto connection = block_on(open(client_, server.url()));
    block_on(connection.close(4000, "done"));
    block_on(connection.close());  // twice: nothing more
    ASSERT_TRUE(server.wait_for_received(1));
    EXPECT_EQ(server.received()[0].kind, MessageKind::Close);
    // The first close's code is the one recorded; the default code of the second call has not
    // taken its place.
    EXPECT_EQ(server.received()[0].close_code, 4000);
    EXPECT_EQ(server.received()[0].data, "done");
    EXPECT_TRUE(server.wait_for_ended(1));
    EXPECT_FALSE(connection.is_open());
}

TEST_F(WebSocketClientTest, ADroppedConnectionIsATransportError) {
    WsServer server;
    auto connection = block_on(open(client_, server.url()));
    ASSERT_TRUE(server.wait_for_accepted(1));
    ASSERT_TRUE(server.drop());
    try {
        const auto m = block_on(connection.read());
        // Both a message and an orderly end are wrong here, and the text tells which of them came.
        ADD_FAILURE() << "read " << (m ? m->data : "the end");
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::Transport) << e.what();
    }
}

TEST_F(WebSocketClientTest, AbortEndsAnOutstandingReadAndLaterSends) {
    WsServer server;
    auto connection = block_on(open(client_, server.url()));
    ASSERT_TRUE(server.wait_for_accepted(1));
    // Nothing comes: the read waits until the abort ends it.
    auto reader = runtime::spawn([](Connection& c) -> awaitable<std::size_t> {
        // The connection is a parameter, not a capture. Parameters are kept in the coroutine's
        // frame, while captures would sit in a temporary lambda that is gone when the coroutine
        // resumes.
        auto batch = co_await c.read_batch();
        co_return batch.size();
    }(connection));
    // The abort is meant to hit a read that is already waiting. Without this step it could run
    // before the read had begun.
    ASSERT_TRUE(wrenfold::testing::eventually([&] { return connection.read_waiting(); }));
    connection.abort();
    // The aborted read returns an empty batch, as at an ordinary end, and does not throw.
    EXPECT_EQ(reader.wait(), 0u);
    EXPECT_FALSE(connection.is_open());
    try {
        block_on(connection.send_text("late"));
        ADD_FAILURE() << "sent after the abort";
    } catch (const Error& e) {
        // A send after a local abort fails with the same kind as one after the server's close.
        EXPECT_EQ(e.kind(), Error::Kind::Closed) << e.what();
    }
    EXPECT_TRUE(server.wait_for_ended(1));
}

TEST_F(WebSocketClientTest, ConnectFailuresNameWhatFailed) {
    WsServer server;
    // The answers are used in order: the first connect gets the 401, the second gets no reply.
    server.answer_next({Answer::refuse(401), Answer::silent()});
    const auto [kind, text] = connect_failure(client_, {server.url(), {}, std::nullopt});
    EXPECT_EQ(kind, Error::Kind::Refused);
    EXPECT_EQ(text, "upgrade refused with status 401");

    // The server is listening but does not answer the upgrade, so the limit has to cover the wait
    // for that answer too. The text names the configured 300 ms, not the time that passed.
    const auto [slow_kind, slow_text] =
        connect_failure(client_, {server.url(), {}, std::chrono::milliseconds(300)});
    EXPECT_EQ(slow_kind, Error::Kind::TimedOut);
    EXPECT_EQ(slow_text, "connect to 127.0.0.1:" + std::to_string(server.port()) + " timed out after 300 ms");

    // The scheme alone decides this failure, so no server is needed at the address.
    const auto [scheme_kind, scheme_text] = connect_failure(client_, {"http://127.0.0.1/", {}, std::nullopt});
    EXPECT_EQ(scheme_kind, Error::Kind::Connect);
    EXPECT_EQ(scheme_text, "unsupported WebSocket URL scheme \"http\"");

    // The inner scope destroys the server before its port is used, so that the connect meets a
    // port nobody listens on.
    std::uint16_t closed_port = 0;
    {
        WsServer gone;
        closed_port = gone.port();
    }
    const auto [refused_kind, refused_text] =
        connect_failure(client_, {"ws://127.0.0.1:" + std::to_string(closed_port) + "/", {}, std::nullopt});
    EXPECT_EQ(refused_kind, Error::Kind::Connect);
    EXPECT_TRUE(refused_text.starts_with("connect to 127.0.0.1:" + std::to_string(closed_port) + ": "))
        << refused_text;
}

net::Client through(const std::string& proxy_url) {
    return net::ClientBuilder().proxy(net::Proxy::parse(proxy_url)).build();
}

// Sends one text and reads it back from the server: the connection works end to end.
void exchange_once(Connection& connection, WsServer& server) {
    // Counted first, so that the helper also works on a server that has received messages before.
    const auto before = server.received().size();
    block_on(connection.send_text(std::string("hello")));
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(server.wait_for_received(before + 1));
    EXPECT_EQ(server.received().back().data, "hello");
    ASSERT_TRUE(server.send_text("back"));
    EXPECT_EQ(block_on(connection.read())->data, "back");
}

TEST_F(WebSocketClientTest, WssChecksTheCertificateAgainstTheClientsRoots) {
    WsServer server(WsServer::Tls::On);
    const auto trusting = net::ClientBuilder().ca_file(server.ca_file()).build();
    auto connection = block_on(open(trusting, server.url("/secure")));
    exchange_once(connection, server);
    // The TLS server's URL names localhost and not 127.0.0.1. That is the name the certificate is
    // checked against, and Host follows the URL.
    EXPECT_EQ(server.upgrades()[0].header("Host"), "localhost:" + std::to_string(server.port()));

    // The system's roots do not know the test CA.
    const auto [kind, text] = connect_failure(client_, {server.url(), {}, std::nullopt});
    EXPECT_EQ(kind, Error::Kind::Connect);
    EXPECT_TRUE(text.starts_with("TLS handshake with localhost:" + std::to_string(server.port()) + ": ")) << text;
    // The start of the text names the step and the host; this part makes sure that verification
    // was the reason and not some other handshake trouble.
    EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
}

TEST_F(WebSocketClientTest, WssRefusesACertificateForAnotherName) {
    WsServer server(WsServer::Tls::On);
    testing::http::FakeProxy proxy;
    // The proxy answers for this name, which brings the client to the test server under a name its
    // certificate is not for. The CA is trusted, so the name is the reason left to refuse.
    proxy.resolve("elsewhere.test");
    const auto client = net::ClientBuilder().ca_file(server.ca_file()).proxy(net::Proxy::parse(proxy.url())).build();
    const auto url = "wss://elsewhere.test:" + std::to_string(server.port()) + "/";
    const auto [kind, text] = connect_failure(client, {url, {}, std::nullopt});
    EXPECT_EQ(kind, Error::Kind::Connect);
    EXPECT_TRUE(text.starts_with("TLS handshake with elsewhere.test:")) << text;
    ASSERT_EQ(proxy.requests().size(), 1u);
    // The tunnel was asked for by name, so the failure comes after it, in the handshake carried
    // through it.
    EXPECT_EQ(proxy.requests()[0].target, "elsewhere.test:" + std::to_string(server.port()));
}

TEST_F(WebSocketClientTest, GoesThroughTheHttpProxyWithItsLogin) {
    WsServer server;
    // The password contains a colon on purpose: basic credentials are joined as user:password and
    // split at the first colon, so the rest has to survive.
    testing::http::FakeProxy proxy({{"fold", "pa:ss"}});
    proxy.resolve("ws.test");
    const auto url = "ws://ws.test:" + std::to_string(server.port()) + "/via";
    const auto client =
        net::ClientBuilder().proxy(net::Proxy::parse(proxy.url()).basic_auth("fold", "pa:ss")).build();
    auto connection = block_on(open(client, url));
    exchange_once(connection, server);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
    EXPECT_EQ(proxy.requests()[0].target, "ws.test:" + std::to_string(server.port()));
    EXPECT_TRUE(proxy.requests()[0].admitted);
    // Host names the server at the far end of the tunnel, not the proxy.
    EXPECT_EQ(server.upgrades()[0].header("Host"), "ws.test:" + std::to_string(server.port()));

    // The same proxy without a login. The refusal is reported with the proxy's address, which
    // tells it apart from a refusal by the server.
    const auto [kind, text] = connect_failure(through(proxy.url()), {url, {}, std::nullopt});
    EXPECT_EQ(kind, Error::Kind::Connect);
    EXPECT_EQ(text, "proxy 127.0.0.1:" + std::to_string(proxy.port()) + ": the tunnel was refused with status 407");
}

TEST_F(WebSocketClientTest, GoesThroughAnHttpsProxy) {
    // One CA serves both the wss server and the TLS front, so trusting its file covers both and a
    // certificate cannot be what fails below.
    auto ca = std::make_shared<testing::websocket::TestCa>();
    WsServer plain;
    WsServer secure(WsServer::Tls::On, ca);
    testing::http::FakeProxy proxy;
    proxy.resolve("ws.test").resolve("localhost");
    // The front takes TLS connections and stands before the plain proxy, which together make an
    // https proxy. The client is given the front's port, and the requests are recorded by the
    // proxy behind it.
    testing::websocket::TlsFront front(proxy.port(), ca);
    const auto client = net::ClientBuilder()
                            .ca_file(ca->ca_file())
                            .proxy(net::Proxy::parse("https://localhost:" + std::to_string(front.port())))
                            .build();
    auto over_plain = block_on(open(client, "ws://ws.test:" + std::to_string(plain.port()) + "/"));
    exchange_once(over_plain, plain);
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "ws.test:" + std::to_string(plain.port()));
    // TLS inside TLS is not built: a clear error, never a direct connection.
    const auto [kind, text] = connect_failure(client, {secure.url(), {}, std::nullopt});
    EXPECT_EQ(kind, Error::Kind::Connect);
    EXPECT_EQ(text, "proxy localhost:" + std::to_string(front.port()) + ": wss through an https proxy is not supported");
    EXPECT_TRUE(secure.upgrades().empty());
}

TEST_F(WebSocketClientTest, HostsOnTheNoProxyListGoDirect) {
    WsServer server;
    testing::http::FakeProxy proxy;
    const auto client = net::ClientBuilder()
                            .proxy(net::Proxy::parse(proxy.url()).bypass(net::NoProxy::parse("example.org,127.0.0.1")))
                            .build();
    auto connection = block_on(open(client, server.url()));
    exchange_once(connection, server);
    // The exchange above worked and the proxy saw nothing, so the connection was made directly.
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(WebSocketClientTest, SpeaksEachSocksHandshake) {
    WsServer server;
    // With socks4 and socks5 the request carries an address; the socks4a and socks5h forms carry
    // the name and leave resolving to the proxy. That is why the first two use a literal address
    // and the others ws.test.
    const struct {
        const char* scheme;
        const char* host;  // in the URL
        int version;
        bool by_name;
        std::optional<std::pair<std::string, std::string>> login;
    } cases[] = {
        {"socks4", "127.0.0.1", 4, false, std::nullopt},
        {"socks4a", "ws.test", 4, true, std::nullopt},
        {"socks5", "127.0.0.1", 5, false, std::nullopt},
        {"socks5h", "ws.test", 5, true, std::nullopt},
        {"socks5h", "ws.test", 5, true, std::pair<std::string, std::string>{"fold", "secret"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme);
        // A new proxy for each case, because the login differs and the request count below has to
        // start at zero.
        testing::http::SocksProxy proxy(c.login);
        proxy.resolve("ws.test");
        auto parsed = net::Proxy::parse(proxy.url(c.scheme));
        if (c.login) parsed = std::move(parsed).basic_auth(c.login->first, c.login->second);
        const auto client = net::ClientBuilder().proxy(std::move(parsed)).build();
        auto connection = block_on(open(client, fmt::format("ws://{}:{}/", c.host, server.port())));
        exchange_once(connection, server);
        ASSERT_EQ(proxy.requests().size(), 1u);
        const auto seen = proxy.requests()[0];
        EXPECT_EQ(seen.version, c.version);
        EXPECT_EQ(seen.host, c.host);
        EXPECT_EQ(seen.by_name, c.by_name);
        EXPECT_EQ(seen.port, server.port());
        if (c.login) { EXPECT_EQ(seen.user, c.login->first); }
    }

    // The password is the one thing wrong here, so the error has to come from the login step.
    testing::http::SocksProxy guarded({{"fold", "secret"}});
    const auto [kind, text] = connect_failure(
        net::ClientBuilder().proxy(net::Proxy::parse(guarded.url("socks5")).basic_auth("fold", "wrong")).build(),
        {server.url(), {}, std::nullopt});
    EXPECT_EQ(kind, Error::Kind::Connect);
    EXPECT_EQ(text, "proxy 127.0.0.1:" + std::to_string(guarded.port()) + ": SOCKS 5 authentication failed");
}

// One reader and several senders on a many-threaded runtime: every message
// arrives whole, each sender's in its order.
TEST_F(WebSocketClientTest, OneReadAndManySendsAtOnce) {
    WsServer server;
    asio::io_context io;
    // Keeps run from returning while there is no work yet, which would end the threads before the
    // first coroutine is spawned.
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    // Held by pointer so that the connection can be destroyed below while the threads are still
    // running.
    auto connection = std::make_shared<Connection>(
        asio::co_spawn(io, open(client_, server.url()), asio::use_future).get());
    constexpr int kSenders = 4, kEach = 50;
    std::atomic<int> sent{0};
    auto send_all = [&](int sender) -> awaitable<void> {
        for (int i = 0; i < kEach; ++i) {
            // A message carries its sender and index, then 200 bytes of padding per sender number,
            // so the senders' sizes run from 0 to 600 bytes of padding and frames mixed together
            // would show.
            std::string text = fmt::format("{}:{}:{}", sender, i, std::string(200 * sender, 'x'));
            auto send = connection->send_text(std::move(text));
            // A sender waits for one send before it starts the next, which fixes its own order.
            // Sends of different senders may overlap.
            co_await std::move(send);
            ++sent;
        }
    };
    // Like send_all, this lambda is a named local: the coroutines use its captures after they
    // suspend, so it has to outlive them.
    auto read_one = [&]() -> awaitable<std::optional<Message>> { co_return co_await connection->read(); };
    // The read starts before the senders and stays outstanding through all 200 sends, since the
    // server sends nothing until "done".
    auto reading = asio::co_spawn(io, read_one(), asio::use_future);
    std::vector<std::future<void>> senders;
    for (int s = 0; s < kSenders; ++s) senders.push_back(asio::co_spawn(io, send_all(s), asio::use_future));
    // get also rethrows what a sender threw, so a failed send ends the test here.
    for (auto& f : senders) f.get();
    ASSERT_TRUE(server.wait_for_received(kSenders * kEach));
    ASSERT_TRUE(server.send_text("done"));
    EXPECT_EQ(reading.get()->data, "done");
    // The order matters: the connection goes first, then the guard that keeps run alive, and then
    // the threads can be joined.
    connection.reset();
    guard.reset();
    for (auto& t : threads) t.join();

    std::vector<int> next(kSenders, 0);
    for (const auto& r : server.received()) {
        int sender = 0, index = 0;
        ASSERT_EQ(std::sscanf(r.data.c_str(), "%d:%d:", &sender, &index), 2) << r.data;
        // Senders interleave freely, so the index is checked per sender: next holds the one
        // expected from each.
        EXPECT_EQ(index, next[sender]++);
        // The size is worked out from the parsed head: "2:7:" is 4 bytes and sender 2 pads with
        // 400, so 404 are expected.
        EXPECT_EQ(r.data.size(), fmt::format("{}:{}:", sender, index).size() + 200 * sender);
    }
    EXPECT_EQ(sent.load(), kSenders * kEach);
}

}  // namespace
}  // namespace wrenfold::websocket
