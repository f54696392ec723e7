// One session of the device connection: the upgrade with the device header,
// then reading until the server closes, falls silent or the connection
// breaks. Nothing is ever sent.

#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "analytics/hwid.hpp"
#include "analytics/log.hpp"
#include "config/origins.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/websocket/client.hpp"
#include "util/http/client.hpp"

namespace wrenfold::analytics {

namespace {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Kept as a plain millisecond count in an atomic, so the limit can be replaced while a session on
// another thread reads it.
std::atomic<std::chrono::milliseconds::rep> silence_limit_ms{std::chrono::milliseconds(kSilenceLimit).count()};

// The backend origin with its WebSocket scheme: https → wss, http → ws.
std::optional<std::string> device_url() {
    auto origin = config::origins::get("backend");
    if (!origin) return std::nullopt;
    if (origin->starts_with("https://"))
        origin->replace(0, 5, "wss");
    else if (origin->starts_with("http://"))
        origin->replace(0, 4, "ws");
    return *origin + std::string(kDevicePath);
}

}  // namespace

void replace_silence_limit(std::chrono::milliseconds limit) {
    silence_limit_ms = limit.count();
}

awaitable<std::optional<std::string>> AnalyticsManager::run_websocket_session() {
    auto url = device_url();
    if (!url) co_return std::string("websocket connect failed: no backend host in this build");
    websocket::ConnectOptions options;
    options.url = std::move(*url);
    try {
        auto job = [] { return hwid::build_hwid(); };
        auto id = co_await runtime::spawn_blocking(std::move(job));
        // The header is added only once the id exists. If building it throws, the options carry no
        // id header and the connection is still tried, unlike the start event, which is dropped
        // without an id.
        options.headers.push_back({std::string(kDeviceHeader), std::move(id), true});
    } catch (const std::exception& e) {
        logger()->warn("analytics: {}, connecting without a device id", e.what());
    }

    // An optional lets the connection be made inside the try block and still live for the read
    // loop after it.
    std::optional<websocket::Connection> connection;
    try {
        connection.emplace(co_await websocket::Connection::connect(util::http::get_http_client(), std::move(options)));
    } catch (const websocket::Error& e) {
        // A refused upgrade gets its own text, which sets it apart in the log from a failure to
        // connect.
        if (e.kind() == websocket::Error::Kind::Refused)
            co_return fmt::format("websocket upgrade failed: {}", e.what());
        co_return fmt::format("websocket connect failed: {}", e.what());
    }

    // Read once per session, so a replaced limit takes effect from the next session and the text
    // below names the limit that really applied.
    const std::chrono::milliseconds limit(silence_limit_ms.load());
    for (;;) {
        std::optional<websocket::Message> message;
        try {
            // The limit covers a single read, so each message starts the wait afresh and a session
            // may last far longer than the limit.
            message = co_await runtime::with_timeout(connection->read(), limit);
        } catch (const runtime::TimeoutError&) {
            co_return silence_text(limit);
        } catch (const websocket::Error& e) {
            co_return fmt::format("websocket error: {}", e.what());
        }
        // Whatever the server sends only shows that the connection lives.
        if (!message) co_return std::nullopt;
    }
}

}  // namespace wrenfold::analytics
