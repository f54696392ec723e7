/*
 * Keeps the active lobby in step with the co-op service over a WebSocket. `run` repeats
 * `connect_and_listen`, which subscribes and passes each text message to `handle_message`; after a
 * failure or drop it waits, then calls `resync` to fetch what was missed before it connects again.
 * The lobby lives in COOP, whose lock is awaited, so code that takes the lock compares the session
 * id again before it changes anything: the active lobby may be another one by then. A lobby ends
 * through `close_local_lobby` or `leave_local_lobby`, which take it out of COOP.
 */
#include "coop/ws.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/origins.hpp"
#include "coop/account.hpp"
#include "coop/api.hpp"
#include "coop/events.hpp"
#include "coop/lobby.hpp"
#include "coop/tasks.hpp"
#include "platform/log.hpp"
#include "platform/net/url.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/text.hpp"
#include "platform/websocket/client.hpp"
#include "util/http/client.hpp"

namespace wrenfold::coop::ws {

namespace {

constexpr std::string_view kTarget = "coop::ws";

struct Settings {
    Timings timings;
    WallClock wall_clock = [] { return std::chrono::system_clock::now(); };
};
sync::Guarded<Settings> settings;

// The clock is called with the settings lock held, so a replacement clock must not call `timings`
// or the setters.
std::chrono::system_clock::time_point read_wall_clock() {
    return settings.lock()->wall_clock();
}

// The subscription request; members in the order the service expects.
struct SubscribeMessage {
    std::string session_id;
    std::string token;
    // Stands last so that `connect_and_listen` can fill the two members before it by position and
    // leave this one at its default.
    std::string type = "COOP_SUBSCRIBE";

    static constexpr std::string_view json_name = "SubscribeMessage";
    static constexpr auto json_fields() {
        using json::field;
        using S = SubscribeMessage;
        return std::tuple{field<&S::session_id>("session_id"), field<&S::token>("token"), field<&S::type>("type")};
    }
};

// Compares text only and looks up no name; the IPv6 form must come with its brackets.
bool is_loopback(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

std::string without_dashes(std::string_view s) {
    std::string out;
    for (const char c : s)
        if (c != '-') out.push_back(c);
    return out;
}

// Takes the lobby out of COOP when it has `session_id`; the caller's tasks
// decide which of its handles to abort.
std::optional<ActiveLobby> take_lobby(Coop::Locked& coop, const std::string& session_id) {
    if (!coop->lobby || coop->lobby->session_id != session_id) return std::nullopt;
    auto lobby = std::move(coop->lobby);
    // A moved-from optional still holds a value, so without the reset later checks would still
    // find a lobby.
    coop->lobby.reset();
    return lobby;
}

}  // namespace

Timings timings() {
    return settings.lock()->timings;
}

void TEST_set_timings(Timings t) {
    settings.lock()->timings = t;
}

void TEST_set_wall_clock(WallClock clock) {
    settings.lock()->wall_clock = std::move(clock);
}

std::string connect_url() {
    const std::string origin = config::origins::require("backend");
    const auto url = net::Url::parse(origin);
    // Any other origin gets wss, even an http one on a remote host, because the access token
    // travels over this connection.
    const bool plain = url.scheme() == "http" && is_loopback(url.host());
    const auto authority = origin.substr(origin.find("://") + 3);
    return fmt::format("{}://{}{}", plain ? "ws" : "wss", authority.substr(0, authority.find('/')), kConnectPath);
}

wrenfold::runtime::AbortHandle spawn_lobby_ws(std::string session_id) {
    return spawn_lobby_task(run(std::move(session_id)), std::string(kTarget), "coop: lobby socket failed: {}");
}

awaitable<void> run(std::string session_id) {
    const auto log = log::get(kTarget);
    auto delay = timings().initial_retry_delay;
    for (;;) {
        // Each awaitable is named first: g++ 12 destroys temporaries of a
        // co_await full-expression twice.
        auto attempt = connect_and_listen(session_id);
        const Ended ended = co_await std::move(attempt);
        if (ended.kind == Ended::Kind::Stop) co_return;
        // Read again in each round, so changed timings apply to a task that is already running.
        const auto t = timings();
        if (ended.kind == Ended::Kind::ConnectFailed) {
            log->warn("coop: lobby websocket connect failed: {}", ended.error);
            // The delay grows before the wait: with the default timings, failures in a row wait
            // about 2, 4, 8, 16 and then 30 seconds, plus jitter.
            delay = util::http::ReconnectBackoff{t.initial_retry_delay, t.max_retry_delay, {}}.doubled(delay);
        } else {
            log->warn("coop: lobby websocket dropped: {}", ended.error);
            // A drop means the subscription had been sent, so the service was reachable and the
            // backoff starts afresh.
            delay = t.initial_retry_delay;
        }
        auto active = lobby_is_active(session_id);
        // Checked before the wait so that a finished lobby ends the task at once, and again after
        // it because the lobby can change meanwhile.
        if (!co_await std::move(active)) co_return;
        const auto wait = delay + jitter(read_wall_clock());
        auto sleep = wrenfold::runtime::sleep_for(wait);
        co_await std::move(sleep);
        auto still_active = lobby_is_active(session_id);
        if (!co_await std::move(still_active)) co_return;
        auto catch_up = resync(session_id);
        co_await std::move(catch_up);
    }
}

awaitable<Ended> connect_and_listen(std::string session_id) {
    const auto failed = [](std::string text) { return Ended{Ended::Kind::ConnectFailed, std::move(text)}; };
    std::optional<std::string> token = co_await coop::access_token();
    // Counts as a failed connect, not as a stop: `run` tries again later and asks for a new token
    // then.
    if (!token) co_return failed("connect: no account session");

    std::optional<websocket::Connection> connection;
    try {
        websocket::ConnectOptions options;
        options.url = connect_url();
        options.headers.push_back(net::Header{"Authorization", "Bearer " + *token, true});
        const auto client = util::http::get_http_client();
        auto connect = websocket::Connection::connect(client, std::move(options));
        connection.emplace(co_await std::move(connect));
    } catch (const websocket::Error& e) {
        // Both handlers end as ConnectFailed; just the prefix tells a refused upgrade from the
        // other failures.
        co_return failed(fmt::format("{}: {}", e.kind() == websocket::Error::Kind::Refused ? "upgrade" : "connect",
                                     e.what()));
    } catch (const wrenfold::Error& e) {
        co_return failed(fmt::format("connect: {}", e.what()));
    }

    try {
        const std::string subscribe = json::to_text(SubscribeMessage{session_id, *token});
        auto send = connection->send_text(subscribe);
        co_await std::move(send);
    } catch (const websocket::Error& e) {
        // Still a connect failure, although the socket was open, so the delay keeps growing if
        // this step fails repeatedly.
        co_return failed(fmt::format("subscribe: {}", e.what()));
    }
    log::get(kTarget)->info("coop: subscribed to lobby updates");

    for (;;) {
        std::optional<websocket::Message> message;
        try {
            auto read = connection->read();
            message = co_await std::move(read);
        } catch (const websocket::Error& e) {
            co_return Ended{Ended::Kind::Dropped, e.what()};
        }
        if (!message) co_return Ended{Ended::Kind::Dropped, "stream ended"};
        if (message->kind == websocket::MessageKind::Text) {
            auto handle = handle_message(session_id, std::move(message->data));
            // A default `Ended` has the kind Stop, which ends `run` without a reconnect.
            if (co_await std::move(handle)) co_return Ended{};
        } else if (message->kind == websocket::MessageKind::Close && message->close_code == 4403) {
            // Code 4403 is handled as this player's removal. After any other close code the loop
            // reads on until the read throws or gives nothing, which counts as a drop and leads to
            // a reconnect.
            auto leave = leave_local_lobby(session_id);
            co_await std::move(leave);
            co_return Ended{};
        }
    }
}

awaitable<bool> handle_message(std::string session_id, std::string text) {
    CoopWsMessage message;
    try {
        message = json::from_text<CoopWsMessage>(text);
    } catch (const std::exception&) {
        // A message that can't be parsed is skipped and the connection stays up.
        co_return false;
    }
    // An absent session id is unequal to any string, so such a message is ignored too.
    if (message.type != "COOP_LOBBY_UPDATE" || message.session_id != session_id) co_return false;
    if (message.status == model::LobbyStatus::Closed) {
        auto close = close_local_lobby(session_id);
        co_await std::move(close);
        co_return true;
    }

    // Carries the decision out of the block below: `leave_local_lobby` awaits the COOP lock
    // itself, so it must be called after this one is released.
    bool removed = false;
    {
        auto coop = co_await COOP.lock();
        auto& lobby = coop->lobby;
        if (!lobby || lobby->session_id != session_id) co_return true;
        // Absent fields leave the old value, so a message may carry just what changed.
        if (message.status) lobby->status = *message.status;
        if (message.player_count) lobby->player_count = *message.player_count;
        if (message.players) {
            lobby->players = std::move(*message.players);
            // Judged only when the message brings a player list; a host is not removed by missing
            // from it.
            removed = !lobby->is_host() && !contains_us(lobby->players);
        }
        if (!removed) {
            if (message.connected_players) lobby->connected_players = message.connected_players;
            emit_state(*coop);
            co_return false;
        }
    }
    auto leave = leave_local_lobby(session_id);
    co_await std::move(leave);
    co_return true;
}

awaitable<void> resync(std::string session_id) {
    const auto log = log::get(kTarget);
    std::optional<std::string> token = co_await coop::access_token();
    if (!token) {
        log->warn("coop: lobby resync skipped, no account session");
        co_return;
    }
    std::optional<api::LobbyInfo> info;
    try {
        auto fetch = api::get_lobby(std::move(*token), session_id);
        info = co_await std::move(fetch);
    } catch (const wrenfold::Error& e) {
        // A failed fetch says nothing about the lobby, so the local state stays as it is.
        log->warn("coop: lobby resync failed: {}", e.what());
        co_return;
    }
    if (!info || info->status == model::LobbyStatus::Closed) {
        auto close = close_local_lobby(session_id);
        co_await std::move(close);
        co_return;
    }
    // The lock is taken after the fetch, so that other users of COOP don't wait for the network.
    auto coop = co_await COOP.lock();
    auto& lobby = coop->lobby;
    if (!lobby || lobby->session_id != session_id) co_return;
    lobby->status = info->status;
    lobby->player_count = info->player_count;
    lobby->max_players = info->max_players;
    // An empty list is taken as no news and keeps the known players.
    if (!info->players.empty()) lobby->players = std::move(info->players);
    emit_state(*coop);
}

awaitable<bool> lobby_is_active(std::string session_id) {
    auto coop = co_await COOP.lock();
    co_return coop->lobby && coop->lobby->session_id == session_id;
}

bool contains_us(const std::vector<model::LobbyPlayer>& players) {
    const auto account = coop::current_account();
    if (!account) return false;
    const std::string id = without_dashes(account->id);
    return std::any_of(players.begin(), players.end(), [&](const model::LobbyPlayer& p) {
        // Without the test for an empty id, an account and a player that both lack one would
        // match.
        if (!id.empty() && text::iequals(without_dashes(p.uuid), id)) return true;
        return text::iequals(p.name, account->nickname);
    });
}

awaitable<void> close_local_lobby(std::string session_id) {
    auto coop = co_await COOP.lock();
    auto lobby = take_lobby(coop, session_id);
    if (!lobby) co_return;
    // Only the heartbeat is aborted here; `leave_local_lobby` aborts the tunnel as well.
    if (auto heartbeat = std::exchange(lobby->heartbeat_task, std::nullopt)) heartbeat->abort();
    log::get(kTarget)->info("coop: lobby closed by backend");
    emit_state(*coop);
}

awaitable<void> leave_local_lobby(std::string session_id) {
    auto coop = co_await COOP.lock();
    auto lobby = take_lobby(coop, session_id);
    // A repeated call finds no lobby and returns, so one removal sends "lobby:kicked" once.
    if (!lobby) co_return;
    if (auto heartbeat = std::exchange(lobby->heartbeat_task, std::nullopt)) heartbeat->abort();
    if (auto tunnel = std::exchange(lobby->tunnel_task, std::nullopt)) tunnel->abort();
    log::get(kTarget)->info("coop: removed from the lobby by the host");
    emit_event("lobby:kicked", std::optional<model::LobbySnapshot>{});
    emit_state(*coop);
}

}  // namespace wrenfold::coop::ws
