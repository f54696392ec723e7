/*
 * Covers the small HTTP helpers for a callback on the loopback address: recognising the request,
 * taking code and state from its target, comparing the state, and building and sending the answer.
 * The text functions are checked with tables. Sending runs over a real socket pair, once with a
 * reader that drains a large answer and once with a peer that has gone. respond leaves the socket
 * open, so the caller closes it, and that is how the reader learns that the answer is complete.
 */
#include "util/loopback_http/loopback_http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wrenfold::util::loopback_http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(LoopbackHttp, IsGetMatchesMethodAndPathOnly) {
    // Method and path are compared exactly, case included, and the path ends at "?" or whitespace,
    // so "/callbackx" and "/call" both fail. Blank lines before the method and runs of spaces or
    // tabs are skipped, and the HTTP version may be missing.
    const struct {
        std::string_view request;
        bool expected;
    } cases[] = {
        {"GET /callback?code=a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
        {"GET /callback HTTP/1.1", true},
        {"GET   /callback", true},
        {"\r\nGET\t/callback?x HTTP/1.1", true},
        {"get /callback HTTP/1.1", false},
        {"POST /callback HTTP/1.1", false},
        {"GET /callbackx HTTP/1.1", false},
        {"GET /call HTTP/1.1", false},
        {"GET /Callback HTTP/1.1", false},
        {"GET", false},
        {"GET   ", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_get(c.request, "/callback"), c.expected) << c.request;
}

TEST(LoopbackHttp, ParseQueryTakesCodeAndState) {
    using O = std::optional<std::string>;
    // An empty optional means absent and "" means present but empty: "code" gives the first,
    // "code=" the second. A repeated key takes its last value, and "+" stays a plus.
    const struct {
        std::string_view target;
        // Values are percent-decoded, keys are not, so "co%64e" is not code. A broken escape stays
        // as written. "%FF%41" stays whole because its bytes would not be valid UTF-8. Only the
        // first "?" opens the query and only the first "=" splits a pair, so "code=a=b" gives
        // "a=b".
        O code, state;
    } cases[] = {
        {"/callback", {}, {}},
        {"/callback?", {}, {}},
        {"/callback?code=a%20b&state=x+y", "a b", "x+y"},
        {"/callback?state=1&state=2", {}, "2"},
        {"/callback?code", {}, {}},
        {"/callback?code=", "", {}},
        {"/callback?&&code=c&&", "c", {}},
        {"/callback?code=%zz", "%zz", {}},
        {"/callback?code=%4", "%4", {}},
        {"/callback?code=a%", "a%", {}},
        {"/callback?code=%41%6a", "Aj", {}},
        {"/callback?code=%D0%B6", "\xD0\xB6", {}},
        {"/callback?code=%FF%41", "%FF%41", {}},
        {"/callback?co%64e=x", {}, {}},
        {"/callback?Code=x&STATE=y", {}, {}},
        {"/callback?code=a=b&state=s", "a=b", "s"},
        {"/callback?x=1?code=2", {}, {}},
        {"/callback?error=access_denied&state=s", {}, "s"},
    };
    for (const auto& c : cases) {
        const Callback got = parse_query(c.target);
        EXPECT_EQ(got.code, c.code) << c.target;
        EXPECT_EQ(got.state, c.state) << c.target;
    }
}

TEST(LoopbackHttp, ResponseTextAnnouncesTheByteLength) {
    // The two Cyrillic letters take two bytes each, hence 4. Counting characters would make the
    // client cut the body in half.
    EXPECT_EQ(response_text("200 OK", "text/plain; charset=utf-8", "ок"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n"
              "Connection: close\r\n\r\nок");
    EXPECT_EQ(response_text("404 Not Found", "text/html; charset=utf-8", ""),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
}

// One accepted loopback connection and the client end of it.
struct Connection {
    // Declared before the sockets, which refer to it and must be destroyed first.
    asio::io_context io;
    tcp::socket server{io};
    tcp::socket client{io};

    Connection() {
        // Port 0 lets the system choose a free one, which local_endpoint() then reports.
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // The blocking connect can finish before accept is called, because the listening socket
        // queues the connection. One thread is therefore enough.
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }

    // Whether the answer's write ended, without an exception.
    bool respond_now(std::string status, std::string type, std::string body) {
        bool done = false;
        bool failed = false;
        asio::co_spawn(io, respond(server, std::move(status), std::move(type), std::move(body)),
                       [&](std::exception_ptr e) {
                           EXPECT_FALSE(e);
                           failed = e != nullptr;
                           done = true;
                       });
        // Returns once the write has ended; the minute only bounds a hang.
        io.run_for(std::chrono::seconds(60));
        // A context that has run out of work is stopped and must be restarted before it can run
        // again.
        io.restart();
        EXPECT_TRUE(done);
        return done && !failed;
    }
};

TEST(LoopbackHttp, RespondWritesTheWholeAnswer) {
    Connection c;
    // Larger than the socket buffers, so that writes are partial while the
    // reader drains the other end.
    const std::string body(8 << 20, 'x');
    std::string received;
    // Needs its own thread: respond_now blocks this one, and the 8 MiB answer cannot finish unless
    // the other end is read meanwhile.
    std::thread reader([&] {
        boost::system::error_code ec;
        // Reads until the connection ends. That arrives as an error code, which is expected here
        // and so is taken instead of thrown.
        asio::read(c.client, asio::dynamic_buffer(received), ec);
    });
    c.respond_now("200 OK", "text/plain; charset=utf-8", body);
    // Must come before the join, because the reader stops only at the end of the stream.
    c.server.close();
    reader.join();
    // Looked at only after the join, so the reader no longer touches the string.
    EXPECT_EQ(received, response_text("200 OK", "text/plain; charset=utf-8", body));
}

TEST(LoopbackHttp, RespondToAClosedPeerEndsQuietly) {
    Connection c;
    c.client.close();
    // With the sending side shut down, the very first write fails, whether or not the peer's reset
    // has arrived yet.
    c.server.shutdown(tcp::socket::shutdown_send);
    // Broken pipe: the write ends without an exception, and without a
    // SIGPIPE that would have ended this process before the check.
    EXPECT_TRUE(c.respond_now("400 Bad Request", "text/plain; charset=utf-8", std::string(1 << 20, 'y')));
    EXPECT_TRUE(c.server.is_open());  // closing it stays the caller's choice
}

TEST(LoopbackHttp, EscapeHtmlAndStateComparison) {
    // Each character is replaced once: "&" becomes "&amp;", but the "&" of an inserted "&lt;" is
    // not escaped again.
    EXPECT_EQ(escape_html(R"(<script>alert("x&y")</script>')"),
              "&lt;script&gt;alert(&quot;x&amp;y&quot;)&lt;/script&gt;&#39;");
    EXPECT_EQ(escape_html("plain ок"), "plain ок");
    EXPECT_TRUE(states_match("abc123", "abc123"));
    // Two empty states count as equal, so the comparison itself does not reject a missing state.
    EXPECT_TRUE(states_match("", ""));
    EXPECT_FALSE(states_match("abc123", "abc124"));
    // A prefix does not match: the lengths must agree too.
    EXPECT_FALSE(states_match("abc123", "abc12"));
    EXPECT_FALSE(states_match("abc", ""));
}

}  // namespace
}  // namespace wrenfold::util::loopback_http
