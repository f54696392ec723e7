#include "coop/lan_port.hpp"

#include <charconv>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <re2/re2.h>

#include "coop/events.hpp"
#include "coop/lobby.hpp"
#include "coop/tasks.hpp"
#include "coop/tunnel.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/timeout.hpp"

namespace wrenfold::coop {

namespace {

// The record prefixes of the game's loggers: vanilla "[time] [thread/LEVEL]: ",
// Forge "[time] [thread/LEVEL] [logger/]: ", Fabric "[time] [thread/LEVEL] (logger) ".
constexpr std::string_view kLanPattern =
    R"((?:\[[^\]]*\] \[[^\]]*\](?: \[[^\]]*\])?: |\[[^\]]*\] \[[^\]]*\] \([^)]*\) ))"
    R"((?:Started serving on|Published LAN server on port) ([0-9]{1,5}))";

void abort_slot(std::optional<TaskHandle>& slot) {
    if (auto handle = std::exchange(slot, std::nullopt)) handle->abort();
}

// One connection attempt to the LAN world within the probe time-out.
awaitable<bool> probe(std::uint16_t port) {
    boost::asio::ip::tcp::socket socket(co_await boost::asio::this_coro::executor);
    std::exception_ptr failure;
    try {
        co_await runtime::with_timeout(
            socket.async_connect({boost::asio::ip::address_v4::loopback(), port}, boost::asio::use_awaitable),
            LAN_WATCHDOG_TIMING.probe_timeout);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    // Our own abort travels on; anything else is a failed probe.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(failure);
    co_return false;
}

awaitable<void> watch_lan(std::string session_id, std::uint16_t port) {
    unsigned failed = 0;
    for (;;) {
        co_await runtime::sleep_for(LAN_WATCHDOG_TIMING.interval);
        if (!co_await tunnel_is_wanted(session_id, port)) co_return;
        if (co_await probe(port)) {
            failed = 0;
            continue;
        }
        if (++failed < LAN_WATCHDOG_TIMING.failures) continue;

        auto coop = co_await COOP.lock();
        auto& lobby = coop->lobby;
        if (lobby && lobby->session_id == session_id && lobby->lan_port == port) {
            log::get("coop")->info("coop: LAN world on port {} is gone, stopping the tunnel", port);
            lobby->lan_port.reset();
            abort_slot(lobby->tunnel_task);
            // This very task: it ends right below.
            lobby->lan_watchdog_task.reset();
            lobby->tunnel = model::TunnelState::disconnected();
            emit_event("lobby:tunnel_state", lobby->tunnel);
            emit_state(*coop);
        }
        co_return;
    }
}

}  // namespace

const re2::RE2& LAN_RE() {
    static const re2::RE2 compiled{re2::StringPiece(kLanPattern.data(), kLanPattern.size())};
    return compiled;
}

std::optional<std::uint16_t> parse_lan_port(std::string_view line) {
    re2::StringPiece digits;
    if (!re2::RE2::FullMatch(re2::StringPiece(line.data(), line.size()), LAN_RE(), &digits)) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || value == 0 || value > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

awaitable<void> on_lan_port_detected(std::string installation_id, std::uint16_t port) {
    auto coop = co_await COOP.lock();
    auto& lobby = coop->lobby;
    if (!lobby || !lobby->is_host() || lobby->installation_id != installation_id) co_return;
    log::get("coop")->info("coop: LAN world detected on port {}", port);
    tunnel::TunnelConfig config{
        .tunnel_control_url = lobby->role.host->tunnel_control_url,
        .session_id = lobby->session_id,
        .host_token = lobby->role.host->host_token,
        .lan_port = port,
    };
    lobby->lan_port = port;
    lobby->tunnel = model::TunnelState::connecting();
    abort_slot(lobby->tunnel_task);
    lobby->tunnel_task = tunnel::spawn_tunnel(std::move(config));
    abort_slot(lobby->lan_watchdog_task);
    lobby->lan_watchdog_task = spawn_lan_watchdog(lobby->session_id, port);
    emit_event("lobby:tunnel_state", lobby->tunnel);
    emit_state(*coop);
}

wrenfold::runtime::AbortHandle spawn_lan_watchdog(std::string session_id, std::uint16_t port) {
    return spawn_lobby_task(watch_lan(std::move(session_id), port), "coop", "coop: LAN watchdog failed: {}");
}

}  // namespace wrenfold::coop
