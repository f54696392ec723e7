/*
 * Serves two in-memory animations and the files of a media directory over HTTP, one request per
 * connection, with byte ranges so that a player can seek. handle_connection reads the head under a
 * time-out, checks the request line and Host, and picks a source by path. The answer's head is
 * always written before its body, and it fixes the length that the body must then have. Memory
 * content is written directly; files are opened on a blocking thread and sent with sendfile, or
 * through a buffer where that is refused. Failures while answering are logged and end the
 * connection, except cancellation, which goes on up.
 */
#include "util/video_server/video_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>
#include <cctype>

#include <fmt/format.h>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "config/common_config.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/text.hpp"
#include "util/loopback_http/loopback_http.hpp"

namespace wrenfold::util::video_server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxHead = 8192;
constexpr std::size_t kChunk = 64 * 1024;
// One sendfile call moves at most this much, so that a cancelled connection stops soon.
constexpr std::uint64_t kSendfileMax = 8 << 20;

const auto& logger() {
    static const auto log = log::get("util::video_server");
    return log;
}

using text::trim;

// One or more ASCII digits that fit 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    // Without this, an empty string would come out as the number 0.
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests n * 10 + d against the limit without computing it. For 18446744073709551615 the
        // last step compares 1844674407370955161 with the same number and passes; with a final 6
        // the bound is one less and the text is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// Held while an answer is written: the head and the body leave in full
// segments, and the kernel does not push a partial one after every piece
// sendfile(2) hands it (nginx's tcp_nopush). On loopback that saves about a
// third of the sender's CPU time per byte. The last partial segment leaves
// when the cork goes.
class Cork {
  public:
    // Keeps only the descriptor, so the socket must outlive the cork.
    explicit Cork(asio::ip::tcp::socket& s) : fd_(s.native_handle()) { set(1); }
    // A copy's destructor would remove the cork while the original still counts on it.
    Cork(const Cork&) = delete;
    Cork& operator=(const Cork&) = delete;
    ~Cork() { set(0); }

  private:
    // The result is ignored: without the option the same bytes are sent, only in less even
    // segments.
    void set(int on) const { (void)::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
    int fd_;
};

asio::awaitable<void> write_all(asio::ip::tcp::socket& s, asio::const_buffer b) {
    co_await asio::async_write(s, b, asio::use_awaitable);
}

asio::awaitable<void> write_head(asio::ip::tcp::socket& s, std::string_view status, std::string_view type,
                                 std::uint64_t length, const std::optional<std::string>& range) {
    std::string head =
        fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nAccept-Ranges: bytes\r\nContent-Length: {}\r\n",
                    status, type, length);
    if (range) head += fmt::format("Content-Range: {}\r\n", *range);
    head += "Connection: close\r\n\r\n";
    // The string lives in this coroutine's frame, so the buffer stays valid until the write
    // completes.
    co_await write_all(s, asio::buffer(head));
}

// The head of an answer for `total` bytes; the byte span to send, if any.
struct Plan {
    // Empty after a 416 answer, which has no body.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> span;  // first, length
};

// Picks the status from the range and writes the matching head. For "bytes=100-199" of 1000 bytes
// it sends 206 with length 100 and "bytes 100-199/1000", and returns {100, 100}. Without a usable
// range it sends 200 and returns the whole content.
asio::awaitable<Plan> answer_head(asio::ip::tcp::socket& s, const std::optional<std::string>& range_value,
                                  std::uint64_t total, std::string_view type) {
    const RangeOutcome outcome = range_value ? parse_range(*range_value, total) : RangeOutcome{Whole{}};
    if (const auto* p = std::get_if<Partial>(&outcome)) {
        // Both ends are inclusive, hence the 1; parse_range guarantees first <= last, so this
        // can't wrap.
        const std::uint64_t length = p->last - p->first + 1;
        co_await write_head(s, "206 Partial Content", type, length,
                            fmt::format("bytes {}-{}/{}", p->first, p->last, total));
        co_return Plan{std::pair{p->first, length}};
    }
    if (std::holds_alternative<Unsatisfiable>(outcome)) {
        co_await write_head(s, "416 Range Not Satisfiable", type, 0, fmt::format("bytes */{}", total));
        co_return Plan{};
    }
    co_await write_head(s, "200 OK", type, total, std::nullopt);
    co_return Plan{std::pair{std::uint64_t{0}, total}};
}

// A HEAD request gets the same head as a GET, Content-Length included, and no body. The bytes are
// not copied, so the memory behind the span must stay alive until the write ends.
asio::awaitable<void> serve_video(asio::ip::tcp::socket& s, const std::optional<std::string>& range,
                                  std::span<const unsigned char> data, bool send_body) {
    const Plan plan = co_await answer_head(s, range, data.size(), "video/mp4");
    if (send_body && plan.span && plan.span->second > 0)
        co_await write_all(s, asio::buffer(data.data() + plan.span->first, plan.span->second));
}

struct OpenFile {
    int fd = -1;
    std::uint64_t size = 0;
};

// Copies `left` bytes from `offset` through a buffer: for a socket or file
// that sendfile(2) does not take.
asio::awaitable<void> copy_span(asio::ip::tcp::socket& s, int fd, std::uint64_t offset, std::uint64_t left) {
    std::vector<char> buf(kChunk);
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        // pread takes the position explicitly, so the descriptor's own file offset plays no part.
        const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved at once, since later calls may change errno.
            const int code = errno;
            throw Error(text::os_error(code), kind_of_errno(code));
        }
        // The file has become shorter than the size announced in the head, so the promised length
        // can't be reached; going on would loop for ever.
        if (n == 0) throw Error("the file ended early", ErrorKind::File);
        co_await write_all(s, asio::buffer(buf.data(), static_cast<std::size_t>(n)));
        offset += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
    }
}

// Sends `left` bytes of the file from `offset` with sendfile(2), the kernel
// copying from the page cache to the socket; the coroutine waits only when
// the socket is full.
asio::awaitable<void> send_span(asio::ip::tcp::socket& s, int fd, std::uint64_t offset, std::uint64_t left) {
    error_code ec;
    // Needed so that sendfile reports a full socket with EAGAIN instead of blocking the thread and
    // every coroutine on it.
    s.native_non_blocking(true, ec);
    if (ec) {
        co_await copy_span(s, fd, offset, left);
        co_return;
    }
    bool sent_any = false;
    while (left > 0) {
        // sendfile advances this copy; progress is counted from its result instead, so that offset
        // and left move together.
        auto at = static_cast<off_t>(offset);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendfileMax));
        const ssize_t n = ::sendfile(s.native_handle(), fd, &at, want);
        if (n > 0) {
            sent_any = true;
            offset += static_cast<std::uint64_t>(n);
            left -= static_cast<std::uint64_t>(n);
            continue;
        }
        // End of file with bytes still owed: the file shrank after its size was read.
        if (n == 0) throw std::runtime_error("the file ended early");
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            // Suspends until the socket takes data again, then repeats the call from the same
            // offset.
            co_await s.async_wait(asio::ip::tcp::socket::wait_write, asio::use_awaitable);
            continue;
        }
        // These codes mean that sendfile does not support this pair of descriptors, which shows on
        // the first call. Once bytes have gone out, the same codes are treated as real errors.
        if (!sent_any && (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP)) {
            co_await copy_span(s, fd, offset, left);
            co_return;
        }
        throw boost::system::system_error(error_code(e, boost::system::system_category()));
    }
}

asio::awaitable<void> serve_path(asio::ip::tcp::socket& s, const fs::path& path,
                                 const std::optional<std::string>& range, bool send_body) {
    // Named, not a temporary inside the co_await: g++ 12 destroys such
    // temporaries twice.
    auto open_file = [path] {
        // Runs on a blocking thread, since open and fstat may wait for the disk; the path is
        // captured by value so that the closure owns it.
        OpenFile f;
        f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (f.fd < 0) throw std::system_error(errno, std::generic_category(), "open");
        struct stat st {};
        if (::fstat(f.fd, &st) != 0) {
            // close may overwrite errno, so the cause is kept first.
            const int e = errno;
            ::close(f.fd);
            throw std::system_error(e, std::generic_category(), "stat");
        }
        f.size = static_cast<std::uint64_t>(st.st_size);
        return f;
    };
    const OpenFile file = co_await runtime::spawn_blocking(std::move(open_file));
    // Owns the descriptor from here on and closes it on each way out, including an exception or
    // cancellation during the send.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{file.fd};
    const Plan plan = co_await answer_head(s, range, file.size, content_type_for(path));
    if (!send_body || !plan.span) co_return;
    co_await send_span(s, file.fd, plan.span->first, plan.span->second);
}

// The request head, or nothing when the connection should just be closed.
asio::awaitable<std::optional<std::string>> read_head(asio::ip::tcp::socket& s) {
    // Collects chunks until the blank line that ends the head. The result may also hold bytes that
    // arrived after that line.
    std::string buf;
    buf.reserve(1024);
    std::array<char, 1024> chunk;
    for (;;) {
        error_code ec;
        const std::size_t n =
            co_await s.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // Cancellation (the head time-out, shutdown) is no failure of the
            // connection; it goes on up as itself.
            if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
            // A client that closes before finishing its head is ordinary and is not logged.
            if (ec != asio::error::eof)
                logger()->error("Video server: failed to read request: {}", ec.message());
            co_return std::nullopt;
        }
        buf.append(chunk.data(), n);
        // Searches the whole buffer, not just the new chunk, because the four bytes may be split
        // between two reads. As this comes before the size test, a head that is completed by the
        // chunk crossing the limit is still accepted.
        if (buf.find("\r\n\r\n") != std::string::npos) co_return buf;
        if (buf.size() >= kMaxHead) {
            logger()->error("Video server: request head exceeds {} bytes", kMaxHead);
            co_return std::nullopt;
        }
    }
}

asio::awaitable<void> not_found(asio::ip::tcp::socket& s) {
    co_await loopback_http::respond(s, "404 Not Found", "text/plain; charset=utf-8", "Not found");
}

}  // namespace

// Walks the text line by line and returns the first header whose name matches, ignoring case.
// Lines may end in CRLF or a bare LF; lines without a colon are passed over. The value is returned
// as a trimmed copy, so it does not depend on the request's storage.
std::optional<std::string> find_header(std::string_view request, std::string_view name) {
    while (!request.empty()) {
        const auto eol = request.find('\n');
        std::string_view line = request.substr(0, eol);
        request = eol == std::string_view::npos ? std::string_view{} : request.substr(eol + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (text::iequals(trim(line.substr(0, colon)), name))
            return std::string(trim(line.substr(colon + 1)));
    }
    return std::nullopt;
}

// Turns a Range value into an inclusive span. For 1000 bytes, "bytes=0-499" gives 0 to 499,
// "bytes=900-" and "bytes=900-5000" give 900 to 999, "bytes=-200" gives 800 to 999, and
// "bytes=1000-" is unsatisfiable. A value it can't read gives Whole, as if no range had been asked
// for.
RangeOutcome parse_range(std::string_view value, std::uint64_t total) {
    if (!value.starts_with("bytes=")) return Whole{};
    value.remove_prefix(6);
    // Only the first of several ranges is answered: "bytes=0-9,20-29" gives 0 to 9.
    value = value.substr(0, value.find(','));
    const auto dash = value.find('-');
    if (dash == std::string_view::npos) return Whole{};
    const std::string_view first_part = value.substr(0, dash);
    const std::string_view last_part = value.substr(dash + 1);
    const auto first = parse_number(first_part);
    const auto last_n = parse_number(last_part);
    // An empty part is allowed and means an open end or a suffix; a part that is present but not a
    // number makes the value unreadable.
    if ((!first_part.empty() && !first) || (!last_part.empty() && !last_n)) return Whole{};
    // Avoids the wrap of 0 - 1. With empty content the start >= total tests below refuse the range
    // before this value is used in a span.
    const std::uint64_t last = total == 0 ? 0 : total - 1;
    if (first_part.empty()) {
        if (last_part.empty()) return Whole{};
        if (*last_n == 0) return Unsatisfiable{};
        // A suffix longer than the content means all of it: "bytes=-5000" of 1000 starts at 0.
        const std::uint64_t start = *last_n >= total ? 0 : total - *last_n;
        if (start >= total) return Unsatisfiable{};
        return Partial{start, last};
    }
    // first is set here: an empty first part has returned above, and an unreadable one before
    // that.
    const std::uint64_t start = *first;
    const std::uint64_t end = last_part.empty() ? last : std::min(*last_n, last);
    if (start >= total || start > end) return Unsatisfiable{};
    return Partial{start, end};
}

std::optional<fs::path> resolve_media(const fs::path& media_dir, std::string_view encoded) {
    // Decoded before the name is checked, so that the check sees the characters the path will
    // really hold, for example "%2F" as a slash.
    const std::string bytes = text::percent_decode(encoded);
    // A NUL would cut the name short at the system call.
    if (bytes.find('\0') != std::string::npos) return std::nullopt;
    const std::string name = text::lossy_utf8(bytes);
    if (!config::common_config::is_valid_media_name(name)) return std::nullopt;
    fs::path path = media_dir / name;
    std::error_code ec;
    // The error_code overload makes a missing or unreadable entry a plain "no" instead of an
    // exception.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

std::string_view content_type_for(const fs::path& path) {
    std::string ext = path.extension().native();
    if (ext.empty() || !text::is_valid_utf8(ext)) return "application/octet-stream";
    // Drops the leading dot, so ".MP4" becomes "mp4" after the lower-casing below.
    ext.erase(0, 1);
    // The cast to unsigned char is required: tolower is undefined for negative values, which bytes
    // above 127 are where char is signed.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "mp4" || ext == "m4v") return "video/mp4";
    if (ext == "webm") return "video/webm";
    if (ext == "gif") return "image/gif";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "webp") return "image/webp";
    return "application/octet-stream";
}

// Takes the socket by value, so each return closes the connection when the coroutine's frame goes.
// The checks run in a fixed order, each answering and ending the exchange itself: head, request
// line, Host, method, then path.
asio::awaitable<void> handle_connection(asio::ip::tcp::socket stream, fs::path media_dir, Content content,
                                        ConnectionLimits limits) {
    std::optional<std::string> head;
    try {
        // A client that never finishes its head does not hold a slot for ever.
        head = co_await runtime::with_timeout(read_head(stream), limits.head_timeout);
    } catch (const runtime::TimeoutError&) {
        logger()->debug("Video server: no request head within {} ms", limits.head_timeout.count());
        co_return;
    }
    if (!head) co_return;
    const std::string request = text::lossy_utf8(*head);

    std::string_view rest = request;
    // Views into `request`, as are method, target and path below, so that string must stay
    // unchanged until the answer is done. "GET /video HTTP/1.1" gives "GET" and "/video"; the
    // version is not looked at.
    std::string_view words[2];
    for (auto& w : words) {
        rest = trim(rest);
        const auto end = rest.find_first_of(" \t\r\n");
        w = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    if (words[1].empty()) {
        co_await loopback_http::respond(stream, "400 Bad Request", "text/plain; charset=utf-8",
                                        "Empty request");
        co_return;
    }
    // Only the web view's own requests: a page of another site cannot reach
    // this port by a name that resolves to the loopback address.
    const auto host = find_header(request, "host");
    // The match is exact, port included, so "localhost" with the right port is refused as well.
    if (!host || *host != fmt::format("127.0.0.1:{}", limits.port)) {
        co_await loopback_http::respond(stream, "403 Forbidden", "text/plain; charset=utf-8", "Forbidden");
        co_return;
    }
    const std::string_view method = words[0];
    if (method != "GET" && method != "HEAD") {
        co_await not_found(stream);
        co_return;
    }
    const bool send_body = method == "GET";
    const auto range = find_header(request, "range");
    const std::string_view target = words[1];
    const std::string_view path = target.substr(0, target.find('?'));

    try {
        // Scoped to the try block, so the cork is gone and the last partial segment released
        // before the shutdown below.
        const Cork cork(stream);
        if (path == "/video") {
            co_await serve_video(stream, range, content.main_animation, send_body);
        } else if (path == "/coop-video") {
            co_await serve_video(stream, range, content.coop_animation, send_body);
        } else if (path.starts_with("/media/")) {
            // 7 is the length of "/media/"; the query was already cut off, so only the encoded
            // file name remains.
            if (auto file = resolve_media(media_dir, path.substr(7)))
                co_await serve_path(stream, *file, range, send_body);
            else
                co_await not_found(stream);
        } else {
            co_await not_found(stream);
        }
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;  // shutdown: the task ends as cancelled
        logger()->error("Video server: failed to write response: {}", e.code().message());
    } catch (const std::exception& e) {
        logger()->error("Video server: failed to write response: {}", e.what());
    }
    error_code ignored;
    // The client may have closed first, which makes this fail harmlessly, so the error is dropped.
    stream.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

}  // namespace wrenfold::util::video_server
