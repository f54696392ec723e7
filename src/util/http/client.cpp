#include "util/http/client.hpp"

#include <limits>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "platform/log.hpp"

namespace wrenfold::util::http {
namespace {

using config::common_config::COMMON_CONFIG;
using config::common_config::ProxySettings;
using wrenfold::net::NoProxy;
using wrenfold::net::Proxy;
using wrenfold::net::RedirectPolicy;

constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::uint16_t kDefaultProxyPort = 8080;
constexpr std::string_view kDirectHosts = "localhost,127.0.0.1,[::1]";

CheckedClient build(RedirectPolicy redirects) {
    const ProxySettings proxy = current_proxy_settings();
    CheckedClient out{Client(), proxy_problem(proxy)};
    try {
        out.client =
            apply_proxy_settings(ClientBuilder().connect_timeout(kConnectTimeout).redirect(redirects), proxy)
                .build();
    } catch (const wrenfold::Error&) {
    }
    return out;
}

// The host as the user typed it, minus anything that could be a credential.
std::string shown_host(std::string_view ip) {
    if (const auto at = ip.rfind('@'); at != std::string_view::npos) ip.remove_prefix(at + 1);
    return std::string(ip);
}

// The configured proxy, or why it cannot be used.
std::variant<Proxy, std::string> configured_proxy(const ProxySettings& settings) {
    const std::string& ip = *settings.ip;
    std::string scheme = settings.proxy_type;
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::string url = fmt::format("{}://{}:{}", scheme, ip, settings.port.value_or(kDefaultProxyPort));
    std::string reason;
    // The host field holds a host: user info or a path there would change what the URL means.
    if (ip.find_first_of("@/?#\\ \t\r\n") != std::string::npos) {
        reason = "the proxy host is not a host name";
    } else {
        try {
            Proxy proxy = Proxy::parse(url);
            if (settings.login && !settings.login->empty() && settings.password)
                proxy = std::move(proxy).basic_auth(*settings.login, *settings.password);
            return std::move(proxy).bypass(NoProxy::parse(kDirectHosts));
        } catch (const wrenfold::net::Error& e) {
            reason = e.what();
        }
    }
    return reason;
}

std::string quoted_host(const ProxySettings& settings) {
    return text::quoted(std::string_view(shown_host(*settings.ip)));
}

// The answer, or nothing when its head or a silence of its body went past
// the request's limits. A name whose lookup never ended is that failure,
// naming the host, not a server late to answer.
template <class T>
wrenfold::net::awaitable<std::optional<T>> nothing_when_late(wrenfold::net::awaitable<T> op) {
    try {
        co_return co_await std::move(op);
    } catch (const wrenfold::net::Error& e) {
        if (!e.timed_out() || e.error_kind() == ErrorKind::LookupTimeout) throw;
    }
    co_return std::nullopt;
}

// The time-out bounds the wait for the head and each silence of the body,
// never the whole answer: over a slow link a document may take far longer
// than the time-out while its bytes keep coming. A trickle is ended by the
// client's low-speed floor.
wrenfold::net::Request within(wrenfold::net::Request request, std::chrono::nanoseconds timeout) {
    request.head_within = timeout;
    request.silence = timeout;
    return request;
}

}  // namespace

Client SharedClient::get() {
    return get_checked().client;
}

CheckedClient SharedClient::get_checked() {
    {
        std::shared_lock g(mutex_);
        if (client_) return *client_;
    }
    std::unique_lock g(mutex_);
    if (!client_) client_ = build(RedirectPolicy::Follow);
    return *client_;
}

void SharedClient::replace(Client client, std::optional<std::string> proxy_problem) {
    std::optional<CheckedClient> old;
    {
        std::unique_lock g(mutex_);
        old = std::exchange(client_, CheckedClient{std::move(client), std::move(proxy_problem)});
    }
}

Client get_http_client() {
    return HTTP_CLIENT.get();
}

CheckedClient get_checked_http_client() {
    return HTTP_CLIENT.get_checked();
}

void replace_http_client() {
    CheckedClient built = build(RedirectPolicy::Follow);
    HTTP_CLIENT.replace(std::move(built.client), std::move(built.proxy_problem));
}

Client build_http_client() {
    return build(RedirectPolicy::Follow).client;
}

Client build_oauth_http_client() {
    return build(RedirectPolicy::None).client;
}

std::chrono::nanoseconds configured_timeout() {
    std::uint64_t seconds = COMMON_CONFIG->lock()->network_settings.request_timeout;
    if (seconds == 0) seconds = 10;
    constexpr auto max_seconds =
        static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000'000);
    if (seconds > max_seconds) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

ProxySettings current_proxy_settings() {
    return COMMON_CONFIG->lock()->network_settings.proxy_settings;
}

std::optional<std::string> proxy_problem(const ProxySettings& settings) {
    if (settings.proxy_type == "none" || !settings.ip) return std::nullopt;
    auto proxy = configured_proxy(settings);
    if (auto* reason = std::get_if<std::string>(&proxy))
        return fmt::format("the proxy {} cannot be used: {}", quoted_host(settings), *reason);
    return std::nullopt;
}

ClientBuilder apply_proxy_settings(ClientBuilder builder, const ProxySettings& settings) {
    if (settings.proxy_type == "none" || !settings.ip) return builder;
    auto proxy = configured_proxy(settings);
    if (auto* reason = std::get_if<std::string>(&proxy)) {
        log::get("util::http")->warn("not using the proxy {}: {}", quoted_host(settings), *reason);
        return builder;
    }
    return std::move(builder).proxy(std::get<Proxy>(std::move(proxy)));
}

wrenfold::net::awaitable<std::optional<wrenfold::net::Response>> send_within(
    const Client& client, wrenfold::net::Request request, std::chrono::nanoseconds timeout) {
    return nothing_when_late(client.send(within(std::move(request), timeout)));
}

wrenfold::net::awaitable<std::optional<wrenfold::net::StreamedResponse>> open_within(
    const Client& client, wrenfold::net::Request request, std::chrono::nanoseconds timeout) {
    return nothing_when_late(client.open(within(std::move(request), timeout)));
}

}  // namespace wrenfold::util::http
