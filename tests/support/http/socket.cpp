/*
 * Opens, reads, writes and closes TCP connections with blocking calls, and splits an HTTP head
 * into its parts. The readers share one convention: the caller keeps one string per connection,
 * and whatever a recv delivers is appended to it. read_head and read_chunked take their own part
 * off its front, while read_exact leaves the bytes for the caller to remove. What is left over
 * belongs to the next read, so the same string must be passed on.
 */
#include "support/http/socket.hpp"

#include "platform/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace wrenfold::testing::http::socket {

std::pair<int, std::uint16_t> listen_on(const std::string& address, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("bad address " + address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0)
        throw std::runtime_error("cannot listen on " + address);
    // The port was left zero for bind, so the system picked a free one; it has to be read back, in
    // network byte order.
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return {fd, ntohs(addr.sin_port)};
}

// Takes a numeric IPv4 address only: a host name fails in inet_pton and gives -1 like a refused
// connection. The caller owns the descriptor returned.
int connect_to(const std::string& address, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string exchange(const std::string& address, std::uint16_t port, std::string_view request) {
    const int fd = connect_to(address, port);
    if (fd < 0) return {};
    // The limit holds for each recv, not for the whole exchange. A time-out ends the loop just as
    // a close does, so the caller gets what had arrived by then.
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send_all(fd, request);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, hence the loop. Without MSG_NOSIGNAL, writing to a
        // peer that has gone would raise SIGPIPE and by default end the process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {
// Makes a single recv, so it may add one byte or many, beyond what the caller waits for. End of
// stream, an error and a receive time-out all give false.
bool read_more(int fd, std::string& buffer) {
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}
}  // namespace

std::optional<std::string> read_head(int fd, std::string& buffer) {
    for (;;) {
        // The search covers the whole buffer each time, so a blank line split between two reads is
        // still found. From "GET / HTTP/1.1\r\n\r\nabc" the buffer keeps "abc".
        if (const auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
            std::string head = buffer.substr(0, end + 4);
            buffer.erase(0, end + 4);
            return head;
        }
        if (!read_more(fd, buffer)) return std::nullopt;
    }
}

bool read_exact(int fd, std::string& buffer, std::size_t n) {
    while (buffer.size() < n)
        if (!read_more(fd, buffer)) return false;
    return true;
}

std::optional<std::string> read_chunked(int fd, std::string& buffer) {
    std::string body;
    for (;;) {
        std::size_t eol;
        while ((eol = buffer.find("\r\n")) == std::string::npos)
            if (!read_more(fd, buffer)) return std::nullopt;
        // The size is hexadecimal and stoul stops at the first other character, so a chunk
        // extension is ignored: "1a;x" gives 26.
        const std::size_t size = std::stoul(buffer.substr(0, eol), nullptr, 16);
        buffer.erase(0, eol + 2);
        if (size == 0) {
            // Trailers end with an empty line.
            for (;;) {
                while ((eol = buffer.find("\r\n")) == std::string::npos)
                    if (!read_more(fd, buffer)) return std::nullopt;
                const bool last = eol == 0;
                buffer.erase(0, eol + 2);
                if (last) return body;
            }
        }
        // Two more than the size, for the line end after the data. For "5\r\nhello\r\n" seven
        // bytes are awaited and erased, but five go to the body.
        if (!read_exact(fd, buffer, size + 2)) return std::nullopt;
        body.append(buffer, 0, size);
        buffer.erase(0, size + 2);
    }
}

void reset(int fd) {
    // Lingering for zero seconds makes close drop unsent data and send a reset. The descriptor is
    // gone afterwards.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

bool wait_for_hangup(int fd, const std::atomic<bool>& stop) {
    while (!stop) {
        // The 50 ms limit lets the loop notice `stop` while the peer stays silent. POLLRDHUP
        // reports the peer's close without reading, so data still queued does not hide it.
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return !stop;
    }
    return false;
}

std::optional<std::string> Head::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

std::optional<Head> parse_head(std::string_view text) {
    Head head;
    auto eol = text.find("\r\n");
    const std::string_view line = text.substr(0, eol);
    // The target is what lies between the first and the last space: in "GET /a HTTP/1.1" these are
    // at 3 and 6, which leaves two characters from 4. A line with fewer than two spaces is
    // refused.
    const auto s1 = line.find(' ');
    const auto s2 = line.rfind(' ');
    if (s1 == std::string_view::npos || s2 == s1) return std::nullopt;
    head.method = line.substr(0, s1);
    head.target = line.substr(s1 + 1, s2 - s1 - 1);
    head.version = line.substr(s2 + 1);
    text.remove_prefix(eol + 2);
    while ((eol = text.find("\r\n")) != std::string_view::npos && eol > 0) {
        const std::string_view h = text.substr(0, eol);
        const auto colon = h.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = h.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
            head.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
        }
        text.remove_prefix(eol + 2);
    }
    return head;
}

// Ends the whole tunnel as soon as either direction ends or fails, after passing the end of stream
// on to the other side. Both descriptors stay open for the caller to close.
void relay(int a, int b) {
    char chunk[16384];
    for (;;) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(p, 2, -1) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(p[i].fd, chunk, sizeof chunk, 0);
            if (n <= 0 ||
                !send_all(p[1 - i].fd, std::string_view(chunk, static_cast<std::size_t>(n)))) {
                ::shutdown(p[1 - i].fd, SHUT_WR);
                return;
            }
        }
    }
}

}  // namespace wrenfold::testing::http::socket
