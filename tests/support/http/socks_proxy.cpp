/*
 * Serves each connection in one pass through serve: read the client's greeting and request, look
 * the host up, connect to it, record the outcome, answer, then relay bytes until a side closes.
 * The handshake is read through take, which keeps bytes received too early in a buffer local to
 * the connection. The host table and the list of seen requests are shared with the test's thread,
 * so both are touched only under the mutex, which is never held during network calls.
 */
#include "support/http/socks_proxy.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "support/http/socket.hpp"

namespace wrenfold::testing::http {

namespace {

// Reads `n` more bytes from `fd` and takes them off the front of `buffer`.
std::optional<std::string> take(int fd, std::string& buffer, std::size_t n) {
    if (!socket::read_exact(fd, buffer, n)) return std::nullopt;
    std::string out = buffer.substr(0, n);
    buffer.erase(0, n);
    return out;
}

// Reads a field of SOCKS 4, which has no length in front and ends with a zero byte. The zero is
// consumed but not returned.
std::optional<std::string> take_until_nul(int fd, std::string& buffer) {
    std::string out;
    for (;;) {
        const auto c = take(fd, buffer, 1);
        if (!c) return std::nullopt;
        if ((*c)[0] == '\0') return out;
        out += *c;
    }
}

std::uint16_t port_of(std::string_view two) {
    // High byte first: 0x1f 0x90 gives 7936 + 144 = 8080. The casts matter where char is signed,
    // as 0x90 would otherwise be negative and spoil the high byte.
    return static_cast<std::uint16_t>((static_cast<unsigned char>(two[0]) << 8) | static_cast<unsigned char>(two[1]));
}

}  // namespace

SocksProxy::SocksProxy(std::optional<std::pair<std::string, std::string>> credentials)
    : credentials_(std::move(credentials)), loop_("127.0.0.1", [this](int fd) { return serve(fd); }) {}

SocksProxy::~SocksProxy() {
    // Stopped explicitly while the table, the list and the mutex that serve uses still exist.
    loop_.stop();
}

std::string SocksProxy::url(std::string_view scheme) const {
    return fmt::format("{}://127.0.0.1:{}", scheme, port());
}

SocksProxy& SocksProxy::resolve(std::string host, std::string address) {
    std::lock_guard g(mutex_);
    hosts_[std::move(host)] = std::move(address);
    return *this;
}

std::vector<SocksProxy::Seen> SocksProxy::requests() const {
    std::lock_guard g(mutex_);
    return seen_;
}

AcceptLoop::Close SocksProxy::serve(int fd) {
    std::string buffer;
    const auto version = take(fd, buffer, 1);
    if (!version) return AcceptLoop::Close::Orderly;
    Seen seen;
    seen.version = (*version)[0];
    bool ok = true;
    if (seen.version == 4) {
        const auto head = take(fd, buffer, 7);  // command, port, address
        if (!head) return AcceptLoop::Close::Orderly;
        seen.port = port_of(head->substr(1, 2));
        const auto user = take_until_nul(fd, buffer);
        if (!user) return AcceptLoop::Close::Orderly;
        seen.user = *user;
        const std::string ip = head->substr(3, 4);
        if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0) {
            const auto name = take_until_nul(fd, buffer);
            if (!name) return AcceptLoop::Close::Orderly;
            seen.host = *name;
            seen.by_name = true;
        } else {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, ip.data(), text, sizeof text);
            seen.host = text;
        }
    } else if (seen.version == 5) {
        const auto count = take(fd, buffer, 1);
        // The count is a raw byte; without the unsigned cast a value above 127 could become a huge
        // length. The later length bytes are read the same way.
        const auto methods = count ? take(fd, buffer, static_cast<unsigned char>((*count)[0])) : std::nullopt;
        if (!methods) return AcceptLoop::Close::Orderly;
        // Method 2 is user name and password, method 0 is no authentication. Just one is
        // acceptable, depending on the credentials, and a client that does not offer it gets 0xff
        // and is closed.
        const char wanted = credentials_ ? '\x02' : '\x00';
        if (methods->find(wanted) == std::string::npos) {
            socket::send_all(fd, std::string("\x05\xff", 2));
            return AcceptLoop::Close::Orderly;
        }
        socket::send_all(fd, std::string{'\x05', wanted});
        if (credentials_) {
            // The login has its own version byte, then each field with its length in front. Each
            // step runs only if the one before it succeeded, so one test of the password covers
            // them all.
            const auto sub = take(fd, buffer, 2);
            const auto login = sub ? take(fd, buffer, static_cast<unsigned char>((*sub)[1])) : std::nullopt;
            const auto length = login ? take(fd, buffer, 1) : std::nullopt;
            const auto password = length ? take(fd, buffer, static_cast<unsigned char>((*length)[0])) : std::nullopt;
            if (!password) return AcceptLoop::Close::Orderly;
            seen.user = *login;
            ok = *login == credentials_->first && *password == credentials_->second;
            socket::send_all(fd, std::string{'\x01', ok ? '\x00' : '\x01'});
            if (!ok) {
                // A refused login is recorded too, with the user name but no host or port, since
                // the client has not sent its request yet.
                std::lock_guard g(mutex_);
                seen_.push_back(seen);
                return AcceptLoop::Close::Orderly;
            }
        }
        const auto head = take(fd, buffer, 4);  // version, command, reserved, address type
        if (!head) return AcceptLoop::Close::Orderly;
        const char type = (*head)[3];
        if (type == 1 || type == 4) {
            const auto ip = take(fd, buffer, type == 1 ? 4 : 16);
            if (!ip) return AcceptLoop::Close::Orderly;
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(type == 1 ? AF_INET : AF_INET6, ip->data(), text, sizeof text);
            seen.host = text;
        } else if (type == 3) {
            const auto length = take(fd, buffer, 1);
            const auto name = length ? take(fd, buffer, static_cast<unsigned char>((*length)[0])) : std::nullopt;
            if (!name) return AcceptLoop::Close::Orderly;
            seen.host = *name;
            seen.by_name = true;
        } else {
            return AcceptLoop::Close::Orderly;
        }
        const auto port = take(fd, buffer, 2);
        if (!port) return AcceptLoop::Close::Orderly;
        seen.port = port_of(*port);
    } else {
        return AcceptLoop::Close::Reset;
    }

    // A host without an entry is used as it came. connect_to takes numeric IPv4 only, so an
    // unknown name or an IPv6 address is refused unless resolve has mapped it.
    std::string address = seen.host;
    {
        std::lock_guard g(mutex_);
        if (const auto it = hosts_.find(seen.host); it != hosts_.end()) address = it->second;
    }
    const int upstream = socket::connect_to(address, seen.port);
    seen.admitted = upstream >= 0;
    {
        // Recorded before the answer goes out, so a test whose client has its answer already finds
        // the request in requests().
        std::lock_guard g(mutex_);
        seen_.push_back(seen);
    }
    if (seen.version == 4) {
        socket::send_all(fd, std::string{'\0', seen.admitted ? '\x5a' : '\x5b', 0, 0, 0, 0, 0, 0});
    } else {
        // The reply carries address type 1 with a zero address and port, ten bytes in all; the
        // SOCKS 4 one is eight.
        socket::send_all(fd, std::string{'\x05', seen.admitted ? '\x00' : '\x05', 0, '\x01', 0, 0, 0, 0, 0, 0});
    }
    if (upstream < 0) return AcceptLoop::Close::Orderly;
    loop_.track(upstream);
    // Bytes the client sent right behind its request were read into the buffer already. relay
    // reads only from the sockets, so they must go out first or they would be lost.
    if (!buffer.empty()) socket::send_all(upstream, buffer);
    socket::relay(fd, upstream);
    loop_.close(upstream);
    return AcceptLoop::Close::Orderly;
}

}  // namespace wrenfold::testing::http
