#pragma once

// Blocking socket helpers shared by the loopback fakes.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "platform/text.hpp"

namespace wrenfold::testing::http::socket {

// A listening socket on address:0 whose queue of connections not yet
// accepted holds about `backlog`; returns the descriptor and its port.
std::pair<int, std::uint16_t> listen_on(const std::string& address, int backlog = 128);
int connect_to(const std::string& address, std::uint16_t port);  // -1 on failure

bool send_all(int fd, std::string_view data);
// Sends `request` as it is on a new connection and reads until the peer
// closes (each read bounded by 60 s); empty when no connection is made.
std::string exchange(const std::string& address, std::uint16_t port, std::string_view request);
// Reads until the buffer holds "\r\n\r\n"; returns the head (with the blank
// line) and leaves what follows in `buffer`. Nothing on end of stream.
std::optional<std::string> read_head(int fd, std::string& buffer);
// Reads until the buffer holds `n` bytes; false on end of stream.
bool read_exact(int fd, std::string& buffer, std::size_t n);
// Reads a chunked body from `buffer` and the socket.
std::optional<std::string> read_chunked(int fd, std::string& buffer);

// Copies bytes both ways until one side closes (a proxy's tunnel).
void relay(int a, int b);

// Closes with a TCP reset instead of an orderly shutdown.
void reset(int fd);
// Waits until the peer closes (true) or `stop` becomes true (false).
bool wait_for_hangup(int fd, const std::atomic<bool>& stop);

struct Head {
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> header(std::string_view name) const;
};
std::optional<Head> parse_head(std::string_view head);

using wrenfold::text::iequals;

}  // namespace wrenfold::testing::http::socket
