/*
 * Tests a small HTTP video server at three levels: the parsing helpers called directly, the
 * process-wide server over a real loopback socket, and single connections served by a coroutine on
 * a private acceptor. The loopback tests send raw request text through round_trip and compare the
 * raw answer, so they depend on the exact header text. The single-connection tests choose their
 * own head timeout and can abort the task, which the shared server does not allow for. Log
 * captures tell an expected end of a connection from one that writes an error line. The last test
 * stops the shared runtime, so any test that needs it has to run earlier.
 */
#include "util/video_server/video_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/common_config.hpp"
#include "main/video_server.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "support/http/socket.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::util::video_server {
namespace {

namespace fs = std::filesystem;

// Flattens the outcome to one string so that a table row can state it. Whatever is neither Partial
// nor Whole reads as "416".
std::string describe(const RangeOutcome& r) {
    if (const auto* p = std::get_if<Partial>(&r)) return fmt::format("{}-{}", p->first, p->last);
    return std::holds_alternative<Whole>(r) ? "whole" : "416";
}

TEST(VideoServerRange, FirstRangeOnly) {
    // Against a size of 1000, a suffix counts back from the end: -100 gives 900-999, and -5000 is
    // clamped to start at 0. A last position past the end is clamped to 999, but a first position
    // of 1000 is already outside and gives 416. Text that does not parse, including a sign, a
    // space or a number too large to hold, is ignored and the whole file is served.
    const std::pair<const char*, const char*> cases[] = {
        {"bytes=-100", "900-999"},     {"bytes=-5000", "0-999"}, {"bytes=-0", "416"},
        {"bytes=990-2000", "990-999"}, {"bytes=1000-", "416"},   {"bytes=500-400", "416"},
        {"bytes=0-9,20-29", "0-9"},    {"bytes=0-", "0-999"},    {"bytes=x-5", "whole"},
        {"bytes=5", "whole"},          {"bytes=+5-9", "whole"},  {"bytes=-", "whole"},
        {"Bytes=0-1", "whole"},        {"bytes= 0-1", "whole"},  {"bytes=99999999999999999999-", "whole"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(describe(parse_range(value, 1000)), expected) << value;
    // An empty file has no byte that a range could start at, so both the open form and the suffix
    // form are unsatisfiable.
    EXPECT_EQ(describe(parse_range("bytes=0-", 0)), "416");
    EXPECT_EQ(describe(parse_range("bytes=-5", 0)), "416");
}

TEST(VideoServerRange, HeadersAndMediaNames) {
    // The name matches in any case, and blanks around both name and value are dropped.
    EXPECT_EQ(find_header("GET / HTTP/1.1\r\n  RANGE :  bytes=1-2 \r\n\r\n", "range"), "bytes=1-2");
    EXPECT_FALSE(find_header("GET / HTTP/1.1\r\n\r\n", "range"));

    testing::TempDir media;
    testing::write_file(media / "My Clip.mp4", "x");
    fs::create_directory(media / "dir.png");
    EXPECT_EQ(resolve_media(media.path(), "My%20Clip.mp4"), media / "My Clip.mp4");
    // Names are judged after percent-decoding: "..%2Fx.png" becomes "../x.png" and "%2e%2e"
    // becomes "..". The directory dir.png exists and has a media extension, yet must still be
    // refused.
    for (const char* bad : {"..%2Fx.png", ".hidden.png", "", "dir.png", "a%00b.mp4", "missing.mp4", "%2e%2e"})
        EXPECT_FALSE(resolve_media(media.path(), bad)) << bad;
    EXPECT_EQ(content_type_for("a/b.WEBM"), "video/webm");
    EXPECT_EQ(content_type_for("a/b"), "application/octet-stream");
}

// One request on a fresh connection, and everything the server wrote.
std::string round_trip(std::uint16_t port, const std::string& request) {
    const int fd = testing::http::socket::connect_to("127.0.0.1", port);
    // A readable text instead of an exception: the caller's comparison fails and shows the cause.
    if (fd < 0) return "connect failed";
    timeval guard{30, 0};  // a hang guard, not a time limit of the test
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    testing::http::socket::send_all(fd, request);
    std::string out;
    char buf[65536];
    // Reads until the server closes the connection, so an answer needs no length parsing here. An
    // expired guard makes recv return -1, which also ends the loop, with whatever arrived so far.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// The answer must contain the blank line that ends the head. Without it, npos + 4 wraps round to 3
// and the result is not a body.
std::string body_of(const std::string& answer) {
    return answer.substr(answer.find("\r\n\r\n") + 4);
}

TEST(VideoServer, AnswersOverTheLoopback) {
    const auto port = main::video_server_port();
    ASSERT_TRUE(port);
    // The server checks Host, so each request meant to get past that check carries this line with
    // the real port.
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", *port);
    const auto video = main::main_animation();
    const std::string video_bytes(reinterpret_cast<const char*>(video.data()), video.size());

    const std::string whole = round_trip(*port, "GET /video?x=1 HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\n"));
    EXPECT_NE(whole.find(fmt::format("Content-Length: {}\r\n", video.size())), std::string::npos);
    EXPECT_EQ(body_of(whole), video_bytes);

    const std::string head = round_trip(*port, "HEAD /video HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(body_of(head), "");

    const auto coop = main::coop_animation();
    // The header name is in lower case on purpose. Both ends of a range are inclusive, so 0-99 is
    // 100 bytes.
    const std::string part =
        round_trip(*port, "GET /coop-video HTTP/1.1\r\n" + host + "range: bytes=0-99\r\n\r\n");
    EXPECT_TRUE(part.starts_with("HTTP/1.1 206 Partial Content\r\n"));
    EXPECT_NE(part.find(fmt::format("Content-Range: bytes 0-99/{}\r\n", coop.size())), std::string::npos);
    EXPECT_EQ(body_of(part), std::string(reinterpret_cast<const char*>(coop.data()), 100));

    // A media file, streamed from disk with a range.
    const fs::path media = config::common_config::CommonConfiguration::media_dir();
    std::string content;
    // The repeating alphabet makes a wrong offset visible: byte 10000 is 'q' (10000 % 26 = 16),
    // and a start one byte off would begin with another letter.
    for (int i = 0; i < 20000; ++i) content += static_cast<char>('a' + i % 26);
    testing::write_file(media / "My Clip.webm", content);
    testing::write_file(media / "empty.png", "");
    const std::string file_part = round_trip(
        *port, "GET /media/My%20Clip.webm?v=1 HTTP/1.1\r\n" + host + "Range: bytes=10000-\r\n\r\n");
    EXPECT_NE(file_part.find("Content-Type: video/webm\r\n"), std::string::npos);
    EXPECT_EQ(body_of(file_part), content.substr(10000));
    const std::string empty =
        round_trip(*port, "GET /media/empty.png HTTP/1.1\r\n" + host + "Range: bytes=0-\r\n\r\n");
    EXPECT_TRUE(empty.starts_with("HTTP/1.1 416 Range Not Satisfiable\r\n"));
    EXPECT_NE(empty.find("Content-Range: bytes */0\r\n"), std::string::npos);

    // Method and path are case-sensitive, and a wrong one gives 404. A missing or foreign Host
    // gives 403 even for a path that exists.
    const std::pair<std::string, std::string> refused[] = {
        {"GET\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /Video HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found"},
        {"get /video HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found"},
        {"HEAD /nothing HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /media/..%2Fcommon.json HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /video HTTP/1.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"GET /video HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
    };
    for (const auto& [request, status] : refused)
        EXPECT_TRUE(round_trip(*port, request).starts_with(status)) << request;
    // The search is case-sensitive, so the "Not Found" of the status line cannot satisfy it; the
    // text has to come from further on in the answer, even for HEAD.
    EXPECT_NE(round_trip(*port, "HEAD /nothing HTTP/1.1\r\n" + host + "\r\n").find("Not found"),
              std::string::npos);

    // A head without its blank line within 8192 bytes gets no answer, and is
    // a failure worth its error line.
    testing::LogCapture logs;
    // The request is 21 + 9000 = 9021 bytes, past the limit. The capture begins just before it, so
    // the refusals above cannot add to the count.
    EXPECT_EQ(round_trip(*port, "GET /video HTTP/1.1\r\n" + std::string(9000, 'x')), "");
    const auto oversized = logs.matching("request head exceeds");
    ASSERT_EQ(oversized.size(), 1u);
    EXPECT_EQ(oversized[0].level, spdlog::level::err);
}

// Error lines go to crash reports; the ones a test expects none of.
std::vector<testing::LogRecord> errors(const testing::LogCapture& logs) {
    std::vector<testing::LogRecord> out;
    // Compares with >=, so critical records count as well as plain errors.
    for (auto& r : logs.records())
        if (r.level >= spdlog::level::err) out.push_back(r);
    return out;
}

// Accepts one connection and handles it to its end. The acceptor and the flag are borrowed, so
// both must outlive the task. The flag is set between the two steps, which lets a test know that
// the accept is over.
boost::asio::awaitable<void> serve_once(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port,
                                        std::chrono::milliseconds head_timeout, std::atomic<bool>* accepted) {
    auto socket = co_await acceptor.async_accept(boost::asio::use_awaitable);
    *accepted = true;
    co_await handle_connection(std::move(socket), fs::temp_directory_path(), {}, {port, head_timeout});
}

// Port 0 lets the system pick a free port. The acceptor listens as soon as it is constructed, so a
// client can connect before serve_once reaches its accept.
struct OneConnection {
    boost::asio::ip::tcp::acceptor acceptor{runtime::executor(),
                                            {boost::asio::ip::make_address_v4("127.0.0.1"), 0}};
    // Must stay declared after acceptor: members are initialised in declaration order, and this
    // one reads the bound port from it.
    std::uint16_t port = acceptor.local_endpoint().port();
    std::atomic<bool> accepted{false};
};

TEST(VideoServer, ASilentClientIsDroppedAfterTheHeadTimeoutWithoutAnError) {
    testing::LogCapture logs;
    OneConnection server;
    auto task = runtime::spawn(serve_once(server.acceptor, server.port, std::chrono::milliseconds(200),
                                          &server.accepted));
    const int fd = testing::http::socket::connect_to("127.0.0.1", server.port);
    ASSERT_GE(fd, 0);
    // The guard is far longer than the 200 ms head timeout. If the server failed to close, recv
    // would return -1 after 30 seconds rather than the 0 of an orderly close.
    timeval guard{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    char c;
    // The server closes without an answer instead of waiting for ever.
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
    // Waiting first means that the handler has finished logging before the check, and that the
    // task no longer uses server when it goes out of scope.
    task.wait();
    // The streamed message is evaluated only when the expectation fails, so the index [0] is not
    // reached on an empty list.
    EXPECT_TRUE(errors(logs).empty()) << errors(logs)[0].message;
}

TEST(VideoServer, AConnectionCancelledAtShutdownIsNoError) {
    testing::LogCapture logs;
    OneConnection server;
    // With a head timeout of one hour, only the abort can end this connection within the test.
    auto task = runtime::spawn(
        serve_once(server.acceptor, server.port, std::chrono::hours(1), &server.accepted));
    const int fd = testing::http::socket::connect_to("127.0.0.1", server.port);
    ASSERT_GE(fd, 0);
    testing::http::socket::send_all(fd, "GET /video HTTP/1.1\r\n");  // and the rest never comes
    // Without this wait the abort could hit the pending accept, and the test would pass without
    // ever cancelling a connection.
    runtime::testing::block_on(runtime::testing::until([&] { return server.accepted.load(); }));
    task.abort();
    try {
        task.wait();
        FAIL() << "the connection should end as cancelled";
    } catch (const boost::system::system_error& e) {
        // A system_error alone is not enough: a reset or another socket failure has the same type,
        // so the code must be that of a cancellation.
        EXPECT_TRUE(runtime::testing::is_aborted(e)) << e.what();
    }
    ::close(fd);
    EXPECT_TRUE(errors(logs).empty()) << errors(logs)[0].message;
}

// Stops the process's runtime, and with it the video server for the rest of
// this process: keep it last.
TEST(VideoServer, StoppingTheRuntimeEndsTheAcceptLoopWithoutAnError) {
    const auto port = main::video_server_port();
    ASSERT_TRUE(port);
    // One answered request: the loop is up and back at its accept.
    EXPECT_TRUE(round_trip(*port, fmt::format("HEAD /nothing HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", *port))
                    .starts_with("HTTP/1.1 404"));
    // Starts after the answered request, so the records checked below come from the stop.
    testing::LogCapture logs;
    runtime::stop();
    EXPECT_TRUE(errors(logs).empty()) << errors(logs)[0].message;
}

}  // namespace
}  // namespace wrenfold::util::video_server
