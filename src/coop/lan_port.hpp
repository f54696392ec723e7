#pragma once

// LAN world detection: the port line of the game's standard output starts
// the host tunnel towards that port, and a watchdog stops the tunnel once the
// world no longer answers there.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime/task.hpp"

namespace re2 {
class RE2;
}

namespace wrenfold::coop {

// The game's own log record announcing a LAN world: from the line start the
// record prefix ("[time] [thread/LEVEL]: ", maybe with " [logger]" before the
// colon, or "[time] [thread/LEVEL] (logger) "), then "Started serving on" or
// "Published LAN server on port", one blank and the digits that end the line.
// Chat lines ("<name> ...", "[CHAT] ...") never match. Compiled once, safe
// for concurrent searches.
const re2::RE2& LAN_RE();

// The port of a LAN announcement line; nothing for any other line, for a
// number above 65535 and for port 0. Quick and free of side effects.
std::optional<std::uint16_t> parse_lan_port(std::string_view line);

// Started, never awaited, by the game's stdout reader for every announced
// port: for the hosted lobby of `installation_id`, records the port, starts
// the tunnel and the watchdog (replacing earlier ones) and announces the
// tunnel as connecting. Anything else is ignored.
boost::asio::awaitable<void> on_lan_port_detected(std::string installation_id, std::uint16_t port);

// How often the watchdog probes the LAN port, how long one probe may take,
// and how many failures in a row stop the tunnel. Tests shorten them.
struct LanWatchdogTiming {
    std::chrono::milliseconds interval = std::chrono::seconds(5);
    std::chrono::milliseconds probe_timeout = std::chrono::seconds(2);
    unsigned failures = 3;
};
inline LanWatchdogTiming LAN_WATCHDOG_TIMING;

// Starts the watchdog of `port` for the lobby `session_id` as a detached task.
wrenfold::runtime::AbortHandle spawn_lan_watchdog(std::string session_id, std::uint16_t port);

}  // namespace wrenfold::coop
