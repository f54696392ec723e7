#include "profile/auth/oauth.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/text.hpp"
#include "profile/auth/minecraft.hpp"
#include "profile/microsoft_profile.hpp"
#include "profile/profiles_manager.hpp"
#include "util/http/api_request.hpp"
#include "util/http/client.hpp"
#include "util/window/window.hpp"

namespace wrenfold::profile::auth::oauth {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace lh = util::loopback_http;

namespace {

const auto& logger() {
    static const auto log = log::get("profile::auth::oauth");
    return log;
}

constexpr std::uint16_t kLastPort = 65000;
constexpr std::size_t kRequestBuffer = 4096;
// A pause after a failed accept, so that a persistent failure (no file
// handles left) does not spin a runtime thread.
constexpr std::chrono::milliseconds kAcceptBackoff{250};

std::atomic<std::int64_t> silent_timeout_ms{10'000};

namespace page_text = lh::page_text;

std::string redirect_uri() {
    return fmt::format("http://localhost:{}/callback", PORT.copy());
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            logger()->error("OAuth callback server error: {}", ec.message());
            co_await runtime::sleep_for(kAcceptBackoff);
            continue;
        }
        runtime::spawn(handle_connection(std::move(socket))).detach();
    }
}

asio::awaitable<std::size_t> read_once(tcp::socket& socket, std::array<char, kRequestBuffer>& buffer) {
    co_return co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
}

// The code exchange over the OAuth client (redirects not followed).
asio::awaitable<oauth2::TokenResponse> exchange_code(const oauth2::Client& client, const std::string& code,
                                                     const std::optional<std::string>& verifier) {
    auto request = oauth2::code_exchange_request(client, code, verifier);
    std::optional<net::Response> response;
    try {
        response = co_await util::http::send_within(util::http::build_oauth_http_client(), std::move(request),
                                                    util::http::configured_timeout());
    } catch (const net::Error& e) {
        throw oauth2::OAuthError(fmt::format("Request failed: {}", e.what()), e.error_class());
    }
    if (!response)
        throw oauth2::OAuthError("Request failed: the token endpoint did not answer in time", ErrorKind::Timeout);
    co_return oauth2::read_token_response(response->status, response->body);
}

}  // namespace

void TEST_set_silent_connection_timeout(std::chrono::milliseconds timeout) {
    silent_timeout_ms = timeout.count();
}

std::string get_client_id() {
    auto id = config::common_config::COMMON_CONFIG->lock()->network_settings.microsoft_client_id;
    if (id && !id->empty()) return *id;
    return std::string(kBuiltInClientId);
}

oauth2::Client build_client() {
    const std::string origin = config::origins::require("microsoft_login");
    return {get_client_id(), origin + "/oauth20_authorize.srf", origin + "/oauth20_token.srf", redirect_uri()};
}

void start_server() {
    std::uint32_t port = PORT.copy();
    const auto ex = runtime::executor();
    for (;;) {
        logger()->info("Trying to bind to port {}", port);
        boost::system::error_code ec;
        auto acceptor = std::make_shared<tcp::acceptor>(ex);
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
        acceptor->open(endpoint.protocol(), ec);
        if (!ec) acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            if (port >= kLastPort) return;
            ++port;
            continue;
        }
        PORT.replace(static_cast<std::uint16_t>(port));
        acceptor->non_blocking(true, ec);
        if (ec) {
            logger()->error("Failed to prepare OAuth callback listener: {}", ec.message());
            return;
        }
        runtime::spawn(accept_loop(std::move(acceptor))).detach();
        return;
    }
}

std::string oauth_login() {
    const oauth2::Client client = build_client();
    const oauth2::PkcePair pkce = oauth2::new_pkce_s256();
    const std::string state = oauth2::new_state();
    const std::string url =
        oauth2::authorize_url(client, state, pkce.challenge, {"XboxLive.signin", "offline_access"});
    PENDING_CSRF_STATE.replace(state);
    PENDING_PKCE_VERIFIER.replace(pkce.verifier);
    return url;
}

asio::awaitable<void> handle_connection(tcp::socket socket) {
    std::array<char, kRequestBuffer> buffer{};
    std::size_t n = 0;
    try {
        n = co_await runtime::with_timeout(read_once(socket, buffer),
                                           std::chrono::milliseconds(silent_timeout_ms.load()));
    } catch (const runtime::TimeoutError&) {
        co_return;  // a peer that says nothing is dropped without an answer
    } catch (const boost::system::system_error& e) {
        logger()->error("OAuth callback: failed to read request: {}", e.code().message());
        co_return;
    }
    const std::string request = text::lossy_utf8(std::string_view(buffer.data(), n));
    if (!lh::is_get(request, "/callback")) {
        co_await lh::respond(socket, "404 Not Found", "text/plain; charset=utf-8", "Not found");
        co_return;
    }
    // The target is the second word of the request line.
    std::string_view rest(request);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t\r\n", rest.find_first_of(" \t\r\n")), rest.size()));
    const std::string target(rest.substr(0, rest.find_first_of(" \t\r\n")));
    auto [status, body] = co_await handle_callback(lh::parse_query(target));
    co_await lh::respond(socket, std::move(status), "text/html; charset=utf-8", std::move(body));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

asio::awaitable<std::pair<std::string, std::string>> handle_callback(lh::Callback callback) {
    const std::string bad = "400 Bad Request";
    if (!callback.state) co_return std::pair{bad, lh::sign_in_page(page_text::mismatch)};
    // Only the matching state takes the pending sign-in, so a stray or forged
    // request cannot end a sign-in the user is still in.
    enum class Check { NotWaiting, Mismatch, Taken } check;
    {
        auto pending = PENDING_CSRF_STATE.lock();
        if (!*pending) {
            check = Check::NotWaiting;
        } else if (!lh::states_match(**pending, *callback.state)) {
            check = Check::Mismatch;
        } else {
            pending->reset();
            check = Check::Taken;
        }
    }
    if (check == Check::NotWaiting) co_return std::pair{bad, lh::sign_in_page(page_text::not_waiting)};
    if (check == Check::Mismatch) co_return std::pair{bad, lh::sign_in_page(page_text::mismatch)};
    if (!callback.code) co_return std::pair{bad, lh::sign_in_page(page_text::cancelled)};
    std::exception_ptr failure;
    try {
        co_await complete_login(*callback.code);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logger()->error("Microsoft sign-in failed: {}", error_text(failure));
        co_return std::pair{std::string("500 Internal Server Error"), lh::sign_in_page(page_text::failed)};
    }
    co_return std::pair{std::string("200 OK"), lh::sign_in_page(page_text::signed_in)};
}

asio::awaitable<void> complete_login(std::string code) {
    const oauth2::Client client = build_client();
    std::optional<std::string> verifier;
    PENDING_PKCE_VERIFIER.with([&](auto& v) { verifier = std::exchange(v, std::nullopt); });

    const oauth2::TokenResponse token = co_await exchange_code(client, code, verifier);

    std::optional<minecraft::MinecraftToken> login;
    std::exception_ptr failure;
    try {
        login = co_await minecraft::MinecraftToken::login_with_microsoft(token.access_token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw Error(fmt::format("Minecraft login failed: {}", error_text(failure)), failure);

    // This runs on the listener's thread: the window hands showing and
    // focusing to its own thread, so nothing here touches GTK.
    std::string window_error;
    util::window::with_main_window([&](util::window::Window* window) {
        if (!window) {
            window_error = "Main window not initialized";
            return;
        }
        try {
            window->show();
            window->set_focus();
            window->emit("navigate", json::to_text(std::string("/accounts")));
        } catch (const std::exception& e) {
            window_error = e.what();
        }
    });
    if (!window_error.empty()) throw Error(window_error);

    std::optional<MicrosoftProfile> profile;
    try {
        profile = co_await MicrosoftProfile::make(token, *login);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw Error(fmt::format("Failed to fetch Microsoft profile: {}", error_text(failure)), failure);

    profiles_manager::add_microsoft_account(std::move(*profile));
}

asio::awaitable<RefreshTokenResponse> refresh_token(std::string stored_refresh_token) {
    const std::string url = config::origins::require("microsoft_login") + "/oauth20_token.srf";
    auto req = util::http::ApiRequest("POST", url)
                   .form_body({{"client_id", get_client_id()},
                               {"grant_type", "refresh_token"},
                               {"refresh_token", std::move(stored_refresh_token)}})
                   .carries_credentials();
    req.context = "Token refresh";
    co_return co_await std::move(req).json<RefreshTokenResponse>();
}

}  // namespace wrenfold::profile::auth::oauth
