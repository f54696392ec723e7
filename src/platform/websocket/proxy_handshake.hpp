/*
 * Opens a tunnel by writing raw request bytes and reading the proxy's answer before the next step,
 * so a coroutine that returns normally leaves the stream ready for traffic with the target.
 * Refusals and malformed answers end in proxy_failure as an Error of kind Connect, while stream
 * errors arrive as the exceptions that use_awaitable throws. The SOCKS functions read replies of
 * exact length; http_connect reads through a buffer and so has to check for leftovers. The
 * functions do not check that the route's kind belongs to them: the caller picks the matching one
 * and resolves the target first for Socks4 and Socks5.
 */
#pragma once

// The proxy handshakes of the WebSocket client, over an already connected
// stream: HTTP CONNECT and the SOCKS 4, 4a, 5 and 5h requests. Private to
// src/platform/websocket.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "platform/base64/base64.hpp"
#include "platform/websocket/client.hpp"

namespace wrenfold::websocket::detail {

// The proxy as the handshakes need it: where it listens and how it is spoken to.
struct ProxyRoute {
    enum class Kind { HttpConnect, Socks4, Socks4a, Socks5, Socks5h };
    Kind kind = Kind::HttpConnect;
    bool tls = false;  // an https proxy: TLS to the proxy itself
    std::string host;  // without brackets
    std::uint16_t port = 0;
    std::optional<std::pair<std::string, std::string>> credentials;

    // Leaves the credentials out, so the failure texts built from it do not carry them.
    std::string shown() const { return fmt::format("{}:{}", host, port); }
};

// Throws the connect failure of a proxy handshake.
[[noreturn]] inline void proxy_failure(const ProxyRoute& proxy, std::string_view what) {
    throw Error(Error::Kind::Connect, fmt::format("proxy {}: {}", proxy.shown(), what));
}

// Asks an HTTP proxy for a tunnel to host:port ("host" bracketed for IPv6).
template <class Stream>
boost::asio::awaitable<void> http_connect(Stream& stream, const ProxyRoute& proxy, std::string_view host,
                                          std::uint16_t port) {
    namespace http = boost::beast::http;
    std::string request = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n", host, port);
    if (proxy.credentials) {
        const auto& [login, password] = *proxy.credentials;
        request += "Proxy-Authorization: Basic " + base64::encode(login + ":" + password) + "\r\n";
    }
    request += "\r\n";
    co_await boost::asio::async_write(stream, boost::asio::buffer(request), boost::asio::use_awaitable);

    // The header read takes whatever has arrived, possibly more than the head; the surplus stays
    // in this buffer.
    boost::beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // The answer to a CONNECT has no body; read the head only.
    parser.skip(true);
    co_await http::async_read_header(stream, buffer, parser, boost::asio::use_awaitable);
    const unsigned status = parser.get().result_int();
    // Any 2xx status opens the tunnel: 200 and 204 pass, 407 fails.
    if (status < 200 || status > 299)
        proxy_failure(proxy, fmt::format("the tunnel was refused with status {}", status));
    // Leftover bytes would belong to the tunnel but vanish with this local buffer, and the next
    // protocol layer would start in the middle of its data.
    if (buffer.size() != 0) proxy_failure(proxy, "unexpected bytes after the tunnel was opened");
}

// The port goes out high byte first, as SOCKS expects: 443 is 0x01BB and becomes the bytes 01 BB.
inline void append_port(std::string& out, std::uint16_t port) {
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xff));
}

// SOCKS 4 and 4a. `address` is the resolved IPv4 address for SOCKS 4.
template <class Stream>
boost::asio::awaitable<void> socks4_connect(Stream& stream, const ProxyRoute& proxy, std::string_view host,
                                            const boost::asio::ip::address* address, std::uint16_t port) {
    // Protocol version 4, then command 1, connect.
    std::string request{'\x04', '\x01'};
    append_port(request, port);
    if (proxy.kind == ProxyRoute::Kind::Socks4) {
        if (!address || !address->is_v4()) proxy_failure(proxy, "SOCKS 4 needs an IPv4 address");
        const auto bytes = address->to_v4().to_bytes();
        request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
        // An address of the form 0.0.0.x with x not zero tells a 4a proxy that the host name
        // follows the user id. The explicit length is needed because the literal begins with zero
        // bytes.
        request.append("\0\0\0\x01", 4);
    }
    // The protocol has a user id but no password field, so only the login is sent. The zero byte
    // below ends the id even when it is empty.
    if (proxy.credentials) request += proxy.credentials->first;
    request.push_back('\0');
    if (proxy.kind == ProxyRoute::Kind::Socks4a) {
        request.append(host);
        request.push_back('\0');
    }
    co_await boost::asio::async_write(stream, boost::asio::buffer(request), boost::asio::use_awaitable);
    // Only the first two bytes are examined, but the full eight must be consumed or the rest would
    // appear as the first tunnelled data.
    std::array<unsigned char, 8> reply{};
    co_await boost::asio::async_read(stream, boost::asio::buffer(reply), boost::asio::use_awaitable);
    // The reply starts with 0, not with the protocol version 4; code 0x5a means granted.
    if (reply[0] != 0) proxy_failure(proxy, "not a SOCKS 4 answer");
    if (reply[1] != 0x5a) proxy_failure(proxy, fmt::format("SOCKS 4 request refused (code {})", reply[1]));
}

// SOCKS 5 and 5h, with user name and password when the proxy has them.
template <class Stream>
boost::asio::awaitable<void> socks5_connect(Stream& stream, const ProxyRoute& proxy, std::string_view host,
                                            const boost::asio::ip::address* address, std::uint16_t port) {
    using boost::asio::buffer;
    using boost::asio::use_awaitable;
    // Version, number of methods, then the methods: 0 is no authentication, 2 is user name and
    // password. Method 2 is offered only when there are credentials. The lengths are explicit
    // because the literals contain zero bytes.
    const std::string greeting = proxy.credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    co_await boost::asio::async_write(stream, buffer(greeting), use_awaitable);
    std::array<unsigned char, 2> choice{};
    co_await boost::asio::async_read(stream, buffer(choice), use_awaitable);
    if (choice[0] != 5) proxy_failure(proxy, "not a SOCKS 5 answer");
    // A proxy that picks method 0 skips authentication even if credentials exist. Picking 2 when
    // it was not offered, or 0xff for no match, ends in the failure below.
    if (choice[1] == 2 && proxy.credentials) {
        const auto& [login, password] = *proxy.credentials;
        // Each length travels in a single byte, so 256 would wrap to 0 and shift the fields after
        // it.
        if (login.size() > 255 || password.size() > 255) proxy_failure(proxy, "SOCKS 5 credentials too long");
        std::string auth{'\x01', static_cast<char>(login.size())};
        auth += login;
        auth.push_back(static_cast<char>(password.size()));
        auth += password;
        co_await boost::asio::async_write(stream, buffer(auth), use_awaitable);
        std::array<unsigned char, 2> status{};
        co_await boost::asio::async_read(stream, buffer(status), use_awaitable);
        if (status[1] != 0) proxy_failure(proxy, "SOCKS 5 authentication failed");
    } else if (choice[1] != 0) {
        proxy_failure(proxy, "SOCKS 5 proxy accepts none of the offered authentication methods");
    }

    std::string request{'\x05', '\x01', '\x00'};
    // With Socks5h the proxy resolves the name itself; other kinds must come with an address
    // resolved here.
    if (proxy.kind == ProxyRoute::Kind::Socks5h) {
        if (host.size() > 255) proxy_failure(proxy, "host name too long for SOCKS 5");
        request.push_back('\x03');
        request.push_back(static_cast<char>(host.size()));
        request.append(host);
    } else if (address && address->is_v4()) {
        const auto bytes = address->to_v4().to_bytes();
        request.push_back('\x01');
        request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else if (address && address->is_v6()) {
        const auto bytes = address->to_v6().to_bytes();
        request.push_back('\x04');
        request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
        proxy_failure(proxy, "SOCKS 5 needs a resolved address");
    }
    append_port(request, port);
    co_await boost::asio::async_write(stream, buffer(request), use_awaitable);

    std::array<unsigned char, 4> head{};
    co_await boost::asio::async_read(stream, buffer(head), use_awaitable);
    if (head[0] != 5) proxy_failure(proxy, "not a SOCKS 5 answer");
    if (head[1] != 0) proxy_failure(proxy, fmt::format("SOCKS 5 request refused (code {})", head[1]));
    // Counts what is left of the reply: two port bytes plus the bound address. IPv4 gives 6, IPv6
    // gives 18, and a name of 10 characters gives 12 once its length byte has been read.
    std::size_t rest = 2;
    if (head[3] == 1) {
        rest += 4;
    } else if (head[3] == 4) {
        rest += 16;
    } else if (head[3] == 3) {
        std::array<unsigned char, 1> length{};
        co_await boost::asio::async_read(stream, buffer(length), use_awaitable);
        rest += length[0];
    } else {
        proxy_failure(proxy, "SOCKS 5 answer with an unknown address type");
    }
    // The bound address is not used, but it has to be drained so that the next read starts at the
    // tunnelled data.
    std::string bound(rest, '\0');
    co_await boost::asio::async_read(stream, buffer(bound), use_awaitable);
}

}  // namespace wrenfold::websocket::detail
