#pragma once

// What co-op play takes from the game's output: the port of a world opened
// to LAN.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace wrenfold::coop {

// The port of a line holding "Started serving on" or "Published LAN server on
// port", one blank and 1 to 5 digits (the first such match) that fit 16 bits.
std::optional<std::uint16_t> parse_lan_port(std::string_view line);

// Started, never awaited, by the game's output reader for every announced
// port. The hosted lobby and its relay tunnel are not part of this build
// yet: until they are, the port is only logged.
boost::asio::awaitable<void> on_lan_port_detected(std::string installation_id, std::uint16_t port);

}  // namespace wrenfold::coop
