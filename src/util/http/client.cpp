#include "util/http/client.hpp"

#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "config/common_config.hpp"
#include "platform/log.hpp"

namespace asio = boost::asio;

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

Client build(RedirectPolicy redirects) {
    const ProxySettings proxy = current_proxy_settings();
    try {
        return apply_proxy_settings(ClientBuilder().connect_timeout(kConnectTimeout).redirect(redirects),
                                    proxy)
            .build();
    } catch (const wrenfold::Error&) {
        return Client();
    }
}

// The host as the user typed it, minus anything that could be a credential.
std::string shown_host(std::string_view ip) {
    if (const auto at = ip.rfind('@'); at != std::string_view::npos) ip.remove_prefix(at + 1);
    return std::string(ip);
}

}  // namespace

Client SharedClient::get() {
    {
        std::shared_lock g(mutex_);
        if (client_) return *client_;
    }
    std::unique_lock g(mutex_);
    if (!client_) client_ = build_http_client();
    return *client_;
}

void SharedClient::replace(Client client) {
    std::optional<Client> old;
    {
        std::unique_lock g(mutex_);
        old = std::exchange(client_, std::move(client));
    }
}

Client get_http_client() {
    return HTTP_CLIENT.get();
}

void replace_http_client() {
    HTTP_CLIENT.replace(build_http_client());
}

Client build_http_client() {
    return build(RedirectPolicy::Follow);
}

Client build_oauth_http_client() {
    return build(RedirectPolicy::None);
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

ClientBuilder apply_proxy_settings(ClientBuilder builder, const ProxySettings& settings) {
    if (settings.proxy_type == "none" || !settings.ip) return builder;
    const std::string& ip = *settings.ip;
    std::string scheme = settings.proxy_type;
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::string url = fmt::format("{}://{}:{}", scheme, ip, settings.port.value_or(kDefaultProxyPort));
    try {
        // The host field holds a host: user info or a path there would change what the URL means.
        if (ip.find_first_of("@/?#\\ \t\r\n") != std::string::npos)
            throw wrenfold::net::Error(wrenfold::net::Error::Phase::Send,
                                        "the proxy host is not a host name");
        Proxy proxy = Proxy::parse(url);
        if (settings.login && !settings.login->empty() && settings.password)
            proxy = std::move(proxy).basic_auth(*settings.login, *settings.password);
        return std::move(builder).proxy(std::move(proxy).bypass(NoProxy::parse(kDirectHosts)));
    } catch (const wrenfold::net::Error& e) {
        log::get("util::http")
            ->warn("not using the proxy {}: {}", text::quoted(std::string_view(shown_host(ip))), e.what());
        return builder;
    }
}

wrenfold::net::awaitable<std::optional<wrenfold::net::Response>> send_within(
    const Client& client, wrenfold::net::Request request, std::chrono::nanoseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    if (timeout > Clock::time_point::max() - now) co_return co_await client.send(std::move(request));
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, now + std::chrono::duration_cast<Clock::duration>(timeout));
    auto [order, error, response, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, client.send(std::move(request)), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The group also ends when the caller is cancelled; that is not a time-out.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    if (order[0] == 1) co_return std::nullopt;
    if (error) std::rethrow_exception(error);
    co_return std::move(response);
}

}  // namespace wrenfold::util::http
