/*
 * Signs the launcher's one backend account in and out through the system browser, and tells the
 * rest of the program about it. wrenfold_login listens on a loopback port, opens the authorize
 * page, waits for the redirect that carries its state, trades the code for tokens, stores the
 * record and then announces it. The browser's connection stays open meanwhile, so that its page
 * can show the real outcome. wrenfold_logout removes the local record before it asks the service
 * to revoke the token. The record itself is kept by profiles_manager.
 */
#include "profile/wrenfold_profile.hpp"

#include <array>
#include <atomic>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "platform/base64/base64.hpp"
#include "platform/desktop/open.hpp"
#include "platform/log.hpp"
#include "platform/oauth2.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/text.hpp"
#include "profile/profiles_manager.hpp"
#include "util/http/api_request.hpp"
#include "util/loopback_http/loopback_http.hpp"
#include "util/window/window.hpp"

namespace wrenfold::profile::wrenfold_profile {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace lh = util::loopback_http;
namespace pm = profiles_manager;

WrenfoldProfile WrenfoldProfile::redacted() const {
    WrenfoldProfile copy = *this;
    // An empty session is also left out of the JSON, because the field is declared omit_if_empty.
    copy.session = {};
    return copy;
}

AuthProfile WrenfoldProfile::auth_profile() const {
    return {username, unique_id, ""};
}

namespace {

const auto& logger() {
    static const auto log = log::get("profile::wrenfold_profile");
    return log;
}

// Who follows a change of the account (set at start-up).
sync::Guarded<std::function<void()>> changed_hook;

constexpr std::string_view kBuiltInPath = "/api/v1/auth";
constexpr std::size_t kRequestBuffer = 4096;

constexpr std::string_view kReopened = "Ссылка снова открыта в браузере";
constexpr std::string_view kBrowserFailed = "Не удалось открыть браузер: ";
constexpr std::string_view kPortFailed = "Не удалось открыть локальный порт: ";
constexpr std::string_view kTimedOut = "Вход не завершён: браузер не вернулся вовремя";
constexpr std::string_view kMismatch = "Ответ браузера не совпал с запросом входа";
constexpr std::string_view kCancelled = "Вход отменён";
constexpr std::string_view kNoAccount = "Сервис не сообщил, какому аккаунту принадлежит вход";

// How long the whole wait for the browser may take: 300'000 ms is five minutes. It is read once
// when a wait begins, so a change affects later sign-ins only.
std::atomic<std::int64_t> wait_limit_ms{300'000};
// A browser sends its request at once; a connection that stays silent this
// long (a speculative preconnect, a stray client) is dropped.
std::atomic<std::int64_t> read_limit_ms{15'000};

// Request bodies: keys in alphabetical order.
struct CodeExchangeBody {
    std::string code;
    std::string code_verifier;
    std::string grant_type;
    std::string redirect_uri;

    static constexpr std::string_view json_name = "CodeExchangeBody";
    static constexpr auto json_fields() {
        using json::field;
        using B = CodeExchangeBody;
        return std::tuple{field<&B::code>("code"), field<&B::code_verifier>("codeVerifier"),
                          field<&B::grant_type>("grantType"), field<&B::redirect_uri>("redirectUri")};
    }
};

struct RevokeBody {
    std::string refresh_token;

    static constexpr std::string_view json_name = "RevokeBody";
    static constexpr auto json_fields() { return std::tuple{json::field<&RevokeBody::refresh_token>("refreshToken")}; }
};

std::string error_text_of(const boost::system::error_code& ec) {
    // Operating system codes get their text from the platform helper; codes of other categories,
    // such as the resolver's, have numbers that mean nothing to it and bring their own message.
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return text::os_error(ec.value());
    return ec.message();
}

// A request to the auth service at `base`. Its error texts leave reply bodies
// out: they may echo tokens.
util::http::ApiRequest auth_request(std::string method, const std::string& base, std::string_view path) {
    // The two parts are joined as they are: base must have no trailing slash and path must begin
    // with one.
    auto request = util::http::ApiRequest(std::move(method), base + std::string(path)).carries_credentials();
    request.context = std::string(kRequestLabel);
    return request;
}

// A request whose body carries a code or token: refused over plain http to
// another host, before any traffic.
template <class Body>
util::http::ApiRequest secret_post(const std::string& base, std::string_view path, const Body& body) {
    auto request = auth_request("POST", base, path).json_body(body);
    util::http::credential_allowed(kRequestLabel, request.url(), "token", util::http::Credential::Required);
    return request;
}

// ---- waiting for the browser ----------------------------------------------

struct Arrival {
    // Still open and unanswered: wrenfold_login writes the final page to it once the outcome is
    // known.
    std::shared_ptr<tcp::socket> socket;
    lh::Callback callback;
};

// One sign-in's listener. The accept loop and the connections it serves run
// on the one strand of the sign-in's task, so none of this needs a lock.
struct Listener {
    Listener(tcp::acceptor a, std::string s) : acceptor(std::move(a)), state(std::move(s)) {}
    tcp::acceptor acceptor;
    std::string state;
    std::optional<Arrival> arrival;
    // Set when the callback has arrived or the wait is over. A connection served after that is
    // told that no sign-in is waiting.
    bool ended = false;
    // Only selects the error text at the deadline: a mismatch if some callback had the wrong
    // state, a plain timeout otherwise.
    bool mismatch_seen = false;
};

void close_socket(tcp::socket& socket) {
    // Errors are dropped because the peer may already have closed its side, and nothing more is to
    // be sent.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Expressions awaited here hold no temporaries that need destroying (g++ 12
// destroys some of them twice).
asio::awaitable<void> answer(tcp::socket& socket, std::string_view status, std::string_view message) {
    std::string status_line(status), type("text/html; charset=utf-8"), page = lh::sign_in_page(message);
    co_await lh::respond(socket, std::move(status_line), std::move(type), std::move(page));
    close_socket(socket);
}

// Completes with the first bytes that arrive, at most the buffer's size. The socket and buffer are
// references, so the caller must keep both alive until it finishes.
asio::awaitable<std::size_t> read_once(tcp::socket& socket, std::array<char, kRequestBuffer>& buffer) {
    co_return co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
}

// The second word of the request text.
std::string target_of(std::string_view request) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const std::size_t method_end = request.find_first_of(space);
    if (method_end == std::string_view::npos) return {};
    const std::size_t start = request.find_first_not_of(space, method_end);
    if (start == std::string_view::npos) return {};
    // For "GET /callback?code=a HTTP/1.1" the method ends at 3, the target starts at 4 and the
    // next space is at 20, so 16 characters are taken. Without a later space the count is huge,
    // and substr cuts it at the end of the text.
    return std::string(request.substr(start, request.find_first_of(space, start) - start));
}

// Reads one connection's request and answers it unless it is the callback
// the sign-in waits for, which it hands to the listener with the connection.
asio::awaitable<void> serve(std::shared_ptr<Listener> listener, std::shared_ptr<tcp::socket> socket) {
    std::array<char, kRequestBuffer> buffer{};
    std::size_t n = 0;
    try {
        n = co_await runtime::with_timeout(read_once(*socket, buffer),
                                           std::chrono::milliseconds(read_limit_ms.load()));
    } catch (const std::exception&) {
        close_socket(*socket);  // silent, reset or closed: not the browser's callback
        co_return;
    }
    const std::string request = text::lossy_utf8(std::string_view(buffer.data(), n));
    // Browsers also ask for things like an icon; such requests get a 404 and leave the wait
    // undisturbed.
    if (!lh::is_get(request, "/callback")) {
        std::string status("404 Not Found"), type("text/plain; charset=utf-8"), body("Not found");
        co_await lh::respond(*socket, std::move(status), std::move(type), std::move(body));
        close_socket(*socket);
        co_return;
    }
    lh::Callback callback = lh::parse_query(target_of(request));
    // Tested before the state, so a repeated callback, even one with the right state, cannot
    // replace the arrival already handed over.
    if (listener->ended) {
        co_await answer(*socket, "400 Bad Request", lh::page_text::not_waiting);
        co_return;
    }
    // A request without this sign-in's state is no answer to it; the
    // sign-in goes on waiting for the one that is.
    if (!callback.state || !lh::states_match(listener->state, *callback.state)) {
        listener->mismatch_seen = true;
        co_await answer(*socket, "400 Bad Request", lh::page_text::mismatch);
        co_return;
    }
    // The connection is handed over without an answer, and this coroutine must not use the socket
    // afterwards.
    listener->arrival = Arrival{std::move(socket), std::move(callback)};
    listener->ended = true;
    boost::system::error_code ignored;
    // Wakes the accept loop, whose pending accept then fails with operation_aborted. The arrival
    // has to be stored before this, because the loop looks at it to tell this wake-up from a real
    // stop.
    listener->acceptor.cancel(ignored);
}

asio::awaitable<tcp::socket> accept_one(tcp::acceptor& acceptor) {
    co_return co_await acceptor.async_accept(asio::use_awaitable);
}

// Marks the listener as ended before closing, since connections still being served share it and
// may outlive the wait. Closing here frees the port without waiting for them to let go.
void end_listening(Listener& listener) {
    listener.ended = true;
    boost::system::error_code ignored;
    listener.acceptor.close(ignored);
}

// Accepts connections until one brings the callback with the right state,
// or the wait limit passes. Every connection is read on its own, so a silent
// one holds nothing up.
asio::awaitable<Arrival> wait_for_callback(tcp::acceptor acceptor, std::string state) {
    const auto executor = co_await asio::this_coro::executor;
    auto listener = std::make_shared<Listener>(std::move(acceptor), std::move(state));
    // A fixed end time rather than a fresh limit for each accept, so a stream of stray connections
    // cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_limit_ms.load());
    std::optional<std::string> failure;
    // Holds whatever stops the loop unexpectedly until the listener is closed, so that the port is
    // released on this path too.
    std::exception_ptr interrupted;
    try {
        while (!listener->arrival) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= left.zero()) {
                failure = std::string(listener->mismatch_seen ? kMismatch : kTimedOut);
                break;
            }
            try {
                // Gets only the time that remains: with 300 s allowed and 40 s used, this accept
                // may take 260 s.
                tcp::socket accepted = co_await runtime::with_timeout(accept_one(listener->acceptor), left);
                auto socket = std::make_shared<tcp::socket>(std::move(accepted));
                auto served = serve(listener, std::move(socket));
                // Runs detached, so the loop goes straight back to accepting. The shared listener
                // and socket pointers keep both objects alive for as long as the connection needs
                // them.
                asio::co_spawn(executor, std::move(served), asio::detached);
            } catch (const runtime::TimeoutError&) {
                // Checked at the top of the loop.
            } catch (const boost::system::system_error& e) {
                // The abort caused by serve's cancel lands here, and the stored arrival makes it a
                // success. Without an arrival, an abort is passed on as it is and other errors
                // become the failure text.
                if (listener->arrival) break;
                if (e.code() == asio::error::operation_aborted) throw;  // the task itself was stopped
                failure = error_text_of(e.code());
                break;
            }
        }
    } catch (...) {
        interrupted = std::current_exception();
    }
    end_listening(*listener);
    if (interrupted) std::rethrow_exception(interrupted);
    if (listener->arrival) co_return std::move(*listener->arrival);
    throw Error(failure.value_or(std::string(kTimedOut)));
}

// Clears PENDING_LOGIN_URL however the wait ends.
struct PendingLogin {
    // The address is public for exactly this object's lifetime, and that is what makes a second
    // wrenfold_login reopen the page instead of starting another listener.
    explicit PendingLogin(std::string url) { PENDING_LOGIN_URL.replace(std::move(url)); }
    ~PendingLogin() { PENDING_LOGIN_URL.replace(std::nullopt); }
    PendingLogin(const PendingLogin&) = delete;
    PendingLogin& operator=(const PendingLogin&) = delete;
};

void open_browser(const std::string& url) {
    try {
        desktop::open_url(url);
    } catch (const std::exception& e) {
        // Puts a user-facing prefix before the cause but keeps the classification of the original
        // error.
        throw Error(std::string(kBrowserFailed) + e.what(), classify(e));
    }
}

// ---- after the callback ----------------------------------------------------

asio::awaitable<TokenResponse> exchange_code(const std::string& base, std::string code, std::string verifier,
                                             std::string redirect_uri) {
    const CodeExchangeBody body{std::move(code), std::move(verifier), "AUTHORIZATION_CODE", std::move(redirect_uri)};
    auto request = secret_post(base, "/oauth/token", body);
    co_return co_await std::move(request).json<TokenResponse>();
}

asio::awaitable<MeResponse> fetch_me(const std::string& base, std::string access_token) {
    auto request = auth_request("GET", base, "/me").bearer(std::move(access_token));
    co_return co_await std::move(request).json<MeResponse>();
}

// Nothing is stored until the exchange, the "/me" request and the reading of the account id have
// all succeeded. An error in any of them leaves the previous account as it was and goes to
// wrenfold_login, which shows the failure page.
asio::awaitable<WrenfoldAccount> complete_login(std::string base, std::string code, std::string verifier,
                                                std::string redirect_uri) {
    const TokenResponse token =
        co_await exchange_code(base, std::move(code), std::move(verifier), std::move(redirect_uri));
    // A copy to give away: the token itself is needed again for the account id and for the stored
    // session.
    std::string bearer = token.access_token;
    MeResponse me = co_await fetch_me(base, std::move(bearer));
    // The "/me" reply has only a nickname and an email, so the id comes from the token.
    const std::optional<Uuid> id = subject_of(token.access_token);
    if (!id) throw Error(std::string(kNoAccount));
    WrenfoldProfile record;
    record.username = std::move(me.nickname);
    record.unique_id = *id;
    record.created_at = DateTime::now();
    record.email = std::move(me.email);
    // Filled by position, so the order must follow the members of WrenfoldSession: access token,
    // its expiry, refresh token, its expiry.
    record.session = {token.access_token, token.expires_at, token.refresh_token, token.refresh_token_expires_at};
    // Taken before the record is moved into the store on the next line.
    const WrenfoldAccount account = account_of(record);
    pm::store_wrenfold_profile(std::move(record));
    // Announced after storing, so that a hook which asks for the current account finds the new
    // one.
    emit_changed(account);
    logger()->info("wrenfold: signed in as {}", account.nickname);
    co_return account;
}

}  // namespace

void TEST_set_callback_limits(std::chrono::milliseconds wait, std::chrono::milliseconds read) {
    wait_limit_ms = wait.count();
    read_limit_ms = read.count();
}

std::string base_url() {
    const std::optional<std::string> set =
        config::common_config::COMMON_CONFIG->lock()->network_settings.wrenfold_base_url;
    if (set && !set->empty()) {
        // Request paths begin with "/", so trailing slashes are cut: "host/auth//" becomes
        // "host/auth". An empty setting counts as unset.
        std::string base = *set;
        while (!base.empty() && base.back() == '/') base.pop_back();
        return base;
    }
    return config::origins::require("backend") + std::string(kBuiltInPath);
}

std::optional<Uuid> subject_of(std::string_view access_token) {
    const std::size_t first = access_token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view payload = access_token.substr(first + 1);
    // For "aa.bb.cc" the text after the first dot is "bb.cc", and this leaves "bb". With no second
    // dot, the whole rest is taken as the payload.
    payload = payload.substr(0, payload.find('.'));
    const std::optional<std::string> bytes = base64::decode(payload, base64::Variant::UrlSafeUnpadded);
    if (!bytes) return std::nullopt;
    // A payload that is not JSON, not an object or has no text "sub" gives no id rather than an
    // exception; complete_login turns that into its own error.
    try {
        const json::Value claims = json::parse(*bytes);
        const json::Value* sub = claims.is_object() ? claims.find("sub") : nullptr;
        if (!sub || !sub->is_string()) return std::nullopt;
        return Uuid::parse(sub->as_string());
    } catch (const json::Error&) {
        return std::nullopt;
    }
}

WrenfoldAccount account_of(const WrenfoldProfile& profile) {
    return WrenfoldAccount::of(profile);
}

void on_account_changed(std::function<void()> hook) {
    *changed_hook.lock() = std::move(hook);
}

void emit_changed(const std::optional<WrenfoldAccount>& account) {
    // The hook is copied out and the lock is released before the call, so the hook may itself call
    // on_account_changed without blocking on it.
    if (const std::function<void()> hook = *changed_hook.lock()) hook();
    // A sign-out passes nullopt, which goes out as null.
    const std::string payload = json::to_text(account);
    util::window::with_main_window([&](util::window::Window* window) {
        if (!window) return;
        try {
            window->emit("wrenfold:changed", payload);
        } catch (const std::exception&) {
            // The window is going away; nothing to tell.
        }
    });
}

bool is_signed_in() {
    return pm::wrenfold_profile().has_value();
}

std::optional<WrenfoldAccount> current_account() {
    if (auto stored = pm::wrenfold_profile()) return account_of(*stored);
    return std::nullopt;
}

asio::awaitable<WrenfoldAccount> wrenfold_login() {
    // A sign-in is already waiting. Its page is opened again and this call ends with an error that
    // says so, while the first call goes on and returns the account.
    if (const std::optional<std::string> pending = PENDING_LOGIN_URL.copy()) {
        logger()->info("wrenfold: reopening the pending sign-in page");
        open_browser(*pending);
        throw Error(std::string(kReopened));
    }
    // Read once and used for both the authorize page and the code exchange, so a change of the
    // setting in the middle cannot split one sign-in between two services.
    const std::string base = base_url();
    // Fail before the browser is opened when the code could not be exchanged.
    util::http::credential_allowed(kRequestLabel, base + "/oauth/token", "token", util::http::Credential::Required);

    const auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    // Port 0 lets the system choose a free port, which is read back below for the redirect
    // address. The loopback address keeps the listener unreachable from other machines.
    const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
    acceptor.open(any_port.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec still holds the first error when it
    // is tested.
    if (!ec) acceptor.bind(any_port, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw Error(std::string(kPortFailed) + error_text_of(ec));
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec) throw Error(error_text_of(ec));
    const std::uint16_t port = local.port();
    const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", port);

    // Only the challenge goes through the browser. The verifier stays here until the exchange,
    // where it proves that the same client began the sign-in.
    const oauth2::PkcePair pkce = oauth2::new_pkce_s256();
    const std::string state = oauth2::new_state();
    const std::string url = fmt::format(
        "{}/oauth/authorize?client_id={}&redirect_uri={}&code_challenge={}&code_challenge_method=S256&state={}", base,
        text::percent_encode(kClientId), text::percent_encode(redirect_uri), text::percent_encode(pkce.challenge),
        text::percent_encode(state));

    logger()->info("wrenfold: waiting for callback on port {}", port);
    // The socket is already listening, so a browser that returns before the accept loop starts
    // simply waits in the queue.
    open_browser(url);
    std::optional<Arrival> arrival;
    {
        // The scope ends with the wait: once the callback is here the address has served its
        // purpose, and it is withdrawn before the code exchange starts.
        const PendingLogin pending(url);
        Arrival arrived = co_await wait_for_callback(std::move(acceptor), state);
        arrival.emplace(std::move(arrived));
    }

    // The right state without a code means the service sent the browser back without granting
    // access, which is reported as a cancellation rather than a failure.
    if (!arrival->callback.code) {
        co_await answer(*arrival->socket, "400 Bad Request", lh::page_text::cancelled);
        throw Error(std::string(kCancelled), ErrorKind::Cancelled);
    }
    std::optional<WrenfoldAccount> account;
    // C++ does not allow co_await inside a catch handler, so the exception is kept, the browser
    // gets its failure page, and only then is it thrown again.
    std::exception_ptr failure;
    try {
        std::string code = *arrival->callback.code, verifier = pkce.verifier, redirect = redirect_uri;
        WrenfoldAccount signed_in =
            co_await complete_login(base, std::move(code), std::move(verifier), std::move(redirect));
        account = std::move(signed_in);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await answer(*arrival->socket, "500 Internal Server Error", lh::page_text::failed);
        std::rethrow_exception(failure);
    }
    co_await answer(*arrival->socket, "200 OK", lh::page_text::signed_in);
    co_return std::move(*account);
}

asio::awaitable<std::optional<WrenfoldAccount>> wrenfold_account() {
    if (!is_signed_in()) co_return std::nullopt;
    // Refreshes an expired token; signs out an account the service rejects.
    (void)co_await access_token();
    // Read only after access_token has finished, so an account removed in the meantime is not
    // returned.
    co_return current_account();
}

asio::awaitable<void> wrenfold_logout() {
    std::optional<std::string> refresh_token;
    // Must be read before the removal below, which takes the stored session with it.
    if (auto stored = pm::wrenfold_profile()) refresh_token = stored->session.refresh_token;
    pm::remove_wrenfold_profile();
    emit_changed(std::nullopt);
    // Without a refresh token there is nothing to revoke, and the local sign-out is already
    // complete.
    if (!refresh_token) co_return;
    std::exception_ptr failure;
    try {
        const RevokeBody body{std::move(*refresh_token)};
        // Inside the try because base_url and secret_post can throw as well. With the account
        // already gone locally, a failure here is only logged, so signing out also works offline.
        auto request = secret_post(base_url(), "/oauth/revoke", body);
        co_await std::move(request).ignore();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) logger()->warn("wrenfold: token revoke failed: {}", error_text(failure));
}

}  // namespace wrenfold::profile::wrenfold_profile
