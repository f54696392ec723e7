#pragma once

// The host tunnel: a WebSocket to the relay's control endpoint, authenticated
// with the host token, carrying a Yamux session in which the relay opens one
// stream per player; each stream is joined to the LAN world on 127.0.0.1.
// The task reconnects with a growing delay while the lobby still wants it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "platform/json/codec.hpp"
#include "platform/runtime/task.hpp"
#include "platform/websocket/client.hpp"
#include "platform/yamux/session.hpp"

namespace wrenfold::coop {

// Whether the active lobby is still `session_id` and still relays `port`.
boost::asio::awaitable<bool> tunnel_is_wanted(std::string session_id, std::uint16_t port);

}  // namespace wrenfold::coop

namespace wrenfold::coop::tunnel {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Copied from the active lobby when the tunnel starts. The host token is a
// secret: it is never logged or shown, and goes only to an allowed relay.
struct TunnelConfig {
    std::string tunnel_control_url;
    std::string session_id;
    std::string host_token;
    std::uint16_t lan_port = 0;
};

// The waits of the tunnel. Tests shorten them.
struct TunnelTiming {
    std::chrono::milliseconds first_retry = std::chrono::seconds(1);
    std::chrono::milliseconds max_retry = std::chrono::seconds(30);
    // A session longer than this starts the backoff again.
    std::chrono::milliseconds long_session = std::chrono::seconds(60);
    // The auth reply and each stream preamble.
    std::chrono::milliseconds reply_timeout = std::chrono::seconds(15);
    std::chrono::milliseconds ping_interval = std::chrono::seconds(20);
    std::chrono::milliseconds silence_limit = std::chrono::seconds(90);
};
inline TunnelTiming TUNNEL_TIMING;

// The relay's answer to the auth message; "type" "auth_ok" accepts.
struct AuthReply {
    std::string type;
    std::optional<std::string> message;

    static constexpr std::string_view json_name = "AuthReply";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&AuthReply::type>("type").required(),
                          json::field<&AuthReply::message>("message").omit_if_absent()};
    }
};

// The JSON the relay writes, after its 4-byte length, at the start of every stream.
struct StreamPreamble {
    std::optional<std::string> peer_ip;

    static constexpr std::string_view json_name = "StreamPreamble";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&StreamPreamble::peer_ip>("peer_ip").omit_if_absent()};
    }
};

// A text message of the relay during the session.
struct ControlFrame {
    std::string type;  // "players", "session_closed"
    std::optional<std::uint32_t> count;

    static constexpr std::string_view json_name = "ControlFrame";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&ControlFrame::type>("type").required(),
                          json::field<&ControlFrame::count>("count").omit_if_absent()};
    }
};

inline constexpr std::size_t kMaxPreamble = 4096;

// The tunnel WebSocket as the byte stream under the Yamux session: binary
// messages carry the bytes both ways (one write, one message); text messages
// are control frames handled here. It pings the relay every ping interval,
// the first at once, and fails a read with "no data from tunnel server for
// {}s" when nothing at all arrived for the silence limit.
class WsByteStream final : public yamux::Transport {
  public:
    WsByteStream(websocket::Connection ws, std::string session_id, std::shared_ptr<std::atomic<bool>> closed);
    ~WsByteStream() override;

    awaitable<std::size_t> read_some(std::span<char> buffer) override;
    awaitable<void> write(std::string bytes) override;
    void close() override;

    // Handles the text of one control frame; true when the relay closed the
    // session (the flag is then set and reads report the end of the stream).
    bool handle_control_frame(std::string_view text);

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    std::string read_buf_;
    std::size_t read_pos_ = 0;
    std::deque<websocket::Message> pending_;  // taken from the connection, not yet read
    std::string session_id_;
    std::shared_ptr<std::atomic<bool>> closed_;
    bool ended_ = false;
    wrenfold::runtime::Task<void> pinger_;
};

// Why the host token may not go to `url`, or nothing when it may: wss (ws
// only to a loopback host) on the backend's host or a host under the relay
// suffix. The text is "refused tunnel URL {host}".
std::optional<std::string> refused_tunnel_url(std::string_view url);

// The wait before the next attempt: the delay doubled up to the cap, or the
// first delay again after a session longer than the long-session mark.
std::chrono::milliseconds next_retry_delay(std::chrono::milliseconds current, std::chrono::steady_clock::duration lasted);

// The reconnect loop; ends when the relay closed the session or the lobby no
// longer wants the tunnel.
awaitable<void> run(TunnelConfig config);

// One session; every session ends with the text of why.
awaitable<std::string> connect_once(const TunnelConfig& config, std::shared_ptr<std::atomic<bool>> closed);

// Relays one player stream to the LAN world; the failure text, or nothing
// when both directions ended cleanly. A failure is also logged.
awaitable<std::optional<std::string>> handle_player_stream(yamux::Stream stream, std::uint16_t lan_port);

// Starts `run` with `config` as a task and returns its abort handle.
wrenfold::runtime::AbortHandle spawn_tunnel(TunnelConfig config);

}  // namespace wrenfold::coop::tunnel
