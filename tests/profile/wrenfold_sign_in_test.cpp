// The backend account's browser sign-in against the loopback backend fake and
// the scripted browser: sign-in, restart, refresh and sign-out end to end,
// the listener's handling of stray and forged connections, and every way a
// sign-in can fail without touching the stored accounts.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "config/common_config.hpp"
#include "config/folders.hpp"
#include "config/origins.hpp"
#include "ipc/invoke.hpp"
#include "platform/base64/base64.hpp"
#include "platform/runtime/task.hpp"
#include "platform/text.hpp"
#include "profile/profiles_manager.hpp"
#include "profile/wrenfold_profile.hpp"
#include "support/accounts/backend_fake.hpp"
#include "support/accounts/token_leaks.hpp"
#include "support/http/environment.hpp"
#include "support/http/socket.hpp"
#include "support/log_capture.hpp"
#include "support/recording_window.hpp"
#include "support/temp_dir.hpp"
#include "util/loopback_http/loopback_http.hpp"

namespace wrenfold::profile {
namespace {

namespace pm = profiles_manager;
namespace wp = wrenfold_profile;
using testing::accounts::BackendFake;
using testing::accounts::ScriptedBrowser;
using testing::http::Reply;

// The query value `key` of an address, decoded.
std::string query_value(const std::string& url, const std::string& key) {
    // An address without a '?' is parsed from its start, because find then gives npos and npos + 1
    // wraps to 0. A missing key gives an empty string, so callers can compare the result directly.
    const auto q = testing::accounts::parse_form(url.substr(url.find('?') + 1));
    const auto it = q.find(key);
    return it == q.end() ? std::string() : it->second;
}

std::uint16_t callback_port(const std::string& authorize_url) {
    const std::string redirect = query_value(authorize_url, "redirect_uri");
    return static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
}

// Talks to the sign-in listener directly, past the scripted browser, so a test can send requests
// that the browser would not make. The result begins with the status line, which the callers
// check.
std::string get(std::uint16_t port, std::string_view target) {
    return testing::http::socket::exchange("127.0.0.1", port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target));
}

// Each test gets a fresh fake service, browser, window and log capture, while the stored accounts,
// the settings and the callback limits are reached through globals. A test that signs in twice
// must clear the window in between, because the recorded events add up.
class WrenfoldSignIn : public ::testing::Test {
  protected:
    // The limits are global, so a test that shortens them would affect the next one. TearDown also
    // runs after a failed ASSERT. The first limit bounds the whole wait for the browser, the
    // second a single connection.
    void TearDown() override { wp::TEST_set_callback_limits(std::chrono::seconds(300), std::chrono::seconds(15)); }

    // Blocks until the command has answered, and keeps the JSON so that expect_no_token_leaked can
    // search it later. Answers obtained through start() are not kept there.
    ipc::Answer call(std::string_view name) {
        auto a = ipc::invoke(name, "{}");
        answers.push_back(a.json);
        return a;
    }
    // Starts a command and hands back its answer later.
    std::future<ipc::Answer> start(std::string_view name) {
        // The promise is shared with the callback because this function returns before the answer
        // arrives; a local promise would be gone by then.
        auto promise = std::make_shared<std::promise<ipc::Answer>>();
        auto future = promise->get_future();
        ipc::invoke_async(name, "{}", [promise](ipc::Answer a) { promise->set_value(std::move(a)); });
        return future;
    }
    // Waits until the browser was asked to open `count` addresses.
    std::string wait_for_opened(std::size_t count) {
        // Polls for up to 6000 × 10 ms, about a minute. The count covers the whole test, so the
        // second sign-in of a test waits for 2. On a timeout the check fails without stopping the
        // test, and the last address, or an empty string, is returned.
        for (int i = 0; i < 6000 && browser.opened().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(browser.opened().size(), count);
        return browser.opened().empty() ? std::string() : browser.opened().back();
    }
    // Looks for the tokens the fixture's backend issued in the logs, the window events and the
    // answers gathered by call(). It belongs at the end of a test, when these are complete.
    void expect_no_token_leaked() {
        testing::accounts::expect_no_token_leaked(backend.issued(), logs, *window, answers);
    }
    // A failed sign-in must leave no account, no change event and no pending link; a link left
    // behind would make the next sign-in reopen a dead page. The window has to be cleared first if
    // the test signed in earlier.
    void expect_signed_out_unchanged() {
        EXPECT_FALSE(wp::is_signed_in());
        EXPECT_TRUE(window->payloads("wrenfold:changed").empty());
        EXPECT_FALSE(wp::PENDING_LOGIN_URL.copy());
    }
    // Doubled braces are literal braces to fmt. The result is compared as text, so the order id,
    // nickname, email matters as much as the values.
    std::string account_json() const {
        return fmt::format(R"({{"id":"{}","nickname":"{}","email":"{}"}})", backend.account_id(), backend.nickname(),
                           backend.email());
    }

    // Members are built from top to bottom and destroyed in reverse, so the network reset is in
    // place before the fake service starts and is undone after it has gone.
    testing::http::NetworkReset network;
    BackendFake backend;
    ScriptedBrowser browser;
    testing::ScopedRecordingWindow window;
    testing::LogCapture logs;
    std::vector<std::string> answers;
};

// One account goes through four stages, and each stage builds on what the one before it stored.
// TEST_reload stands for the restart between them, so what is seen after it must have been saved.
TEST_F(WrenfoldSignIn, SignInRestartRefreshAndSignOut) {
    const auto login = call("wrenfold_login");
    ASSERT_TRUE(login.ok()) << login.json;
    EXPECT_EQ(login.json, account_json());
    // The visit is awaited before it is indexed, since the browser's record of the page is
    // separate from the command's answer.
    ASSERT_TRUE(browser.wait_for_visits(1));
    EXPECT_EQ(browser.visits()[0].status, 200);
    EXPECT_NE(browser.visits()[0].body.find(util::loopback_http::page_text::signed_in), std::string::npos);
    EXPECT_FALSE(wp::PENDING_LOGIN_URL.copy());

    // The authorize address and the requests the service saw.
    const std::string url = browser.opened().at(0);
    // The redirect must be percent-encoded inside the query: %3A is a colon and %2F a slash. The
    // check stops before the port, which differs from run to run.
    EXPECT_TRUE(url.starts_with(backend.base_url() + "/oauth/authorize?client_id=wrenfold-launcher&redirect_uri="
                                                      "http%3A%2F%2F127.0.0.1%3A"))
        << url;
    EXPECT_EQ(query_value(url, "code_challenge_method"), "S256");
    const auto exchange = backend.server.requests("/api/v1/auth/oauth/token").at(0);
    const std::string redirect = query_value(url, "redirect_uri");
    // The port is taken from the same address, so this line fixes the scheme, host and path but
    // accepts whichever port the listener got.
    EXPECT_EQ(redirect, fmt::format("http://127.0.0.1:{}/callback", callback_port(url)));
    // The body is checked in two pieces because the code is not known here. The redirect address
    // in it must equal the one sent to the authorize page, as OAuth requires for the exchange.
    EXPECT_TRUE(exchange.body.starts_with(R"({"code":")")) << exchange.body;
    EXPECT_NE(exchange.body.find(R"(","grantType":"AUTHORIZATION_CODE","redirectUri":")" + redirect + "\"}"),
              std::string::npos)
        << exchange.body;
    EXPECT_EQ(exchange.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(backend.server.requests("/api/v1/auth/me").at(0).header("authorization").value_or(""),
              "Bearer " + backend.last_access_token());

    // Stored and selected; the user interface sees the account without its session.
    const AnyProfile current = pm::current_profile();
    ASSERT_TRUE(current.wrenfold());
    EXPECT_EQ(current.unique_id().to_string(), backend.account_id());
    EXPECT_EQ(current.wrenfold()->email, backend.email());
    EXPECT_EQ(current.wrenfold()->session.access_token, backend.last_access_token());
    // The full list is compared, so an unexpected extra event fails here as well as a missing one.
    EXPECT_EQ(window->names(),
              (std::vector<std::string>{"profile:created", "profile:current", "wrenfold:changed"}));
    EXPECT_EQ(window->payloads("wrenfold:changed"), std::vector<std::string>{account_json()});
    // The session must be absent from what the user interface receives, yet present in
    // profiles.json; otherwise the restart below would have nothing to work with.
    const auto listed = call("get_all_accounts");
    EXPECT_EQ(listed.json.find("session"), std::string::npos) << listed.json;
    const auto file = config::folders::FILE_UTIL->launcher_dir / "profiles.json";
    EXPECT_NE(testing::read_file(file).find(backend.last_access_token()), std::string::npos);

    // Restart: the live token is used as it is.
    pm::TEST_reload();
    EXPECT_EQ(call("wrenfold_account").json, account_json());
    EXPECT_EQ(backend.refresh_requests(), 0);

    // Later the access token has expired: one refresh, stored.
    const std::string first_refresh = *pm::wrenfold_profile()->session.refresh_token;
    {
        // The inner block releases the lock before access_token() runs, which needs the same
        // stored accounts. An expiry five seconds in the past makes the token count as expired
        // without any waiting.
        auto doc = PROFILES_CONFIG->lock();
        doc->accounts.back().wrenfold()->session.access_token_expires_at = DateTime::now().plus_seconds(-5);
    }
    const std::optional<std::string> token = runtime::spawn(wp::access_token()).wait();
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, backend.last_access_token());
    EXPECT_EQ(backend.refresh_requests(), 1);
    // The code exchange and the refresh share one path, so at(0) above is the exchange and back()
    // is the refresh.
    EXPECT_EQ(backend.server.requests("/api/v1/auth/oauth/token").back().body,
              R"({"grantType":"REFRESH_TOKEN","refreshToken":")" + first_refresh + "\"}");
    pm::TEST_reload();
    // After the reload the token can only come from the saved file, so equality shows that the
    // refreshed session was written. The refresh count staying at 1 shows that it is then used
    // without asking again.
    EXPECT_EQ(wp::live_access_token(), token);
    EXPECT_EQ(call("wrenfold_account").json, account_json());
    EXPECT_EQ(backend.refresh_requests(), 1);

    // Sign-out: removed, announced, the refresh token revoked.
    const std::string refresh = *pm::wrenfold_profile()->session.refresh_token;
    window->clear();
    const auto logout = call("wrenfold_logout");
    ASSERT_TRUE(logout.ok());
    EXPECT_EQ(logout.json, "null");
    EXPECT_FALSE(wp::is_signed_in());
    EXPECT_EQ(window->names(), (std::vector<std::string>{"profile:current", "profile:removed", "wrenfold:changed"}));
    EXPECT_EQ(window->payloads("wrenfold:changed"), std::vector<std::string>{"null"});
    EXPECT_EQ(backend.revoked(), std::vector<std::string>{refresh});
    EXPECT_EQ(backend.server.requests("/api/v1/auth/oauth/revoke").at(0).body,
              R"({"refreshToken":")" + refresh + "\"}");
    pm::TEST_reload();
    // Reloading first shows that the removal was saved too, not just made in memory. Without an
    // account access_token() gives an empty value instead of an error.
    EXPECT_EQ(call("wrenfold_account").json, "null");
    EXPECT_FALSE(runtime::spawn(wp::access_token()).wait());

    EXPECT_EQ(logs.matching("wrenfold: signed in as FakeWren").size(), 1u);
    expect_no_token_leaked();
}

// The listener has to serve connections independently of each other: with a limit of 300 seconds
// each, waiting for the three silent ones in turn would take 900 seconds.
TEST_F(WrenfoldSignIn, SilentAndStrayConnectionsDoNotHoldUpTheCallback) {
    // Far longer than the test may take: a silent connection must not be waited for.
    wp::TEST_set_callback_limits(std::chrono::seconds(300), std::chrono::seconds(300));
    std::vector<int> silent;
    std::string icon;
    // The hook runs before the browser goes to the callback, so the silent connections and the
    // icon request reach the listener ahead of the real one.
    browser.before_visit([&](const std::string& url) {
        const auto port = callback_port(url);
        for (int i = 0; i < 3; ++i) silent.push_back(testing::http::socket::connect_to("127.0.0.1", port));
        icon = get(port, "/favicon.ico");
    });
    const auto login = call("wrenfold_login");
    ASSERT_TRUE(login.ok()) << login.json;
    ASSERT_TRUE(browser.wait_for_visits(1));
    EXPECT_TRUE(icon.starts_with("HTTP/1.1 404 Not Found")) << icon;
    // The sockets are closed only here, after the answer, so they stayed open and silent during
    // the whole sign-in. A negative number would mean that the connection was never made.
    for (const int fd : silent) {
        EXPECT_GE(fd, 0);
        ::close(fd);
    }
    // The listener is closed once the sign-in has its answer.
    EXPECT_LT(testing::http::socket::connect_to("127.0.0.1", callback_port(browser.opened().at(0))), 0);
}

TEST_F(WrenfoldSignIn, AWrongStateNeverSignsIn) {
    // A forged callback first: refused, and the sign-in keeps waiting for its own.
    std::string forged;
    browser.before_visit([&](const std::string& url) {
        // The right state with one character added catches a comparison that looks only at the
        // beginning.
        forged = get(callback_port(url), "/callback?code=stolen&state=" + query_value(url, "state") + "x");
    });
    const auto login = call("wrenfold_login");
    ASSERT_TRUE(login.ok()) << login.json;
    ASSERT_TRUE(browser.wait_for_visits(1));
    EXPECT_TRUE(forged.starts_with("HTTP/1.1 400")) << forged;
    EXPECT_NE(forged.find(util::loopback_http::page_text::mismatch), std::string::npos);
    EXPECT_EQ(backend.server.requests("/api/v1/auth/oauth/token").size(), 1u);  // the real code only

    // Only forged callbacks until the time is up: the mismatch is the answer.
    ASSERT_TRUE(call("wrenfold_logout").ok());
    // The first sign-in and the sign-out have announced changes, and expect_signed_out_unchanged()
    // demands that none are recorded.
    window->clear();
    wp::TEST_set_callback_limits(std::chrono::milliseconds(1500), std::chrono::seconds(15));
    // A closed browser still records the address but does not visit it, so the test itself can
    // play the part of the callback.
    browser.stay_closed(true);
    // Started in the background because call() would block until the limit, and the forged
    // requests have to arrive while the sign-in is waiting.
    auto pending = start("wrenfold_login");
    const std::string url = wait_for_opened(2);
    const auto port = callback_port(url);
    const std::string state = query_value(url, "state");
    // The state is missing, then lacks its first character, then has a trailing space once %20 is
    // decoded. The last one would pass if the value were trimmed before comparing.
    for (const std::string& target : std::vector<std::string>{"/callback?code=c", "/callback?code=c&state=" + state.substr(1),
                                     "/callback?state=" + state + "%20&code=c"})
        EXPECT_TRUE(get(port, target).starts_with("HTTP/1.1 400")) << target;
    const auto failed = pending.get();
    EXPECT_FALSE(failed.ok());
    // After a mismatch the limit gives this text instead of the plain timeout text checked in the
    // next test, so the user learns that something did come back.
    EXPECT_EQ(failed.error_text(), "Ответ браузера не совпал с запросом входа");
    expect_signed_out_unchanged();
}

TEST_F(WrenfoldSignIn, TheWaitEndsAfterItsLimitAndAPendingSignInIsReopened) {
    wp::TEST_set_callback_limits(std::chrono::milliseconds(1500), std::chrono::seconds(15));
    browser.stay_closed(true);
    const auto timed_out = call("wrenfold_login");
    EXPECT_EQ(timed_out.error_text(), "Вход не завершён: браузер не вернулся вовремя");
    expect_signed_out_unchanged();

    wp::TEST_set_callback_limits(std::chrono::seconds(300), std::chrono::seconds(15));
    auto first = start("wrenfold_login");
    // The sign-in that timed out had opened an address too, so the pending one is the second.
    const std::string url = wait_for_opened(2);
    // The browser may be asked to open the page before the pending link is published. A second
    // command sent in that gap would not find the link and could not reopen it.
    for (int i = 0; i < 6000 && !wp::PENDING_LOGIN_URL.copy(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto again = call("wrenfold_login");
    EXPECT_EQ(again.error_text(), "Ссылка снова открыта в браузере");
    // The third opening must be the same address, with the same state and port, or the listener
    // that is still waiting would not accept the callback.
    ASSERT_EQ(browser.opened().size(), 3u);
    EXPECT_EQ(browser.opened()[2], url);
    EXPECT_TRUE(logs.matching("wrenfold: reopening the pending sign-in page").size() == 1u);

    // The waiting sign-in is undisturbed.
    const auto visit = testing::accounts::open_in_browser(url);
    EXPECT_EQ(visit.status, 200);
    const auto done = first.get();
    EXPECT_TRUE(done.ok()) << done.json;
    EXPECT_TRUE(wp::is_signed_in());
    EXPECT_FALSE(wp::PENDING_LOGIN_URL.copy());
}

// The cases break the sign-in at different steps and share the fixture's browser and window, so
// the checks at the end of each round also show that the rounds before it left nothing behind.
TEST_F(WrenfoldSignIn, FailedSignInsStoreNothing) {
    // Two changes are needed: the fake must accept the new token at the account request, and its
    // token reply must carry it. Without the first, the sign-in would stop at that request and
    // never get to reading the subject.
    const auto replace_access_token = [](BackendFake& fake, const std::string& token) {
        fake.accept_access_token(token);
        fake.edit_token_replies([token](std::string body) {
            // The searched text is 15 characters long, so the position moves to the first
            // character of the token. In {"accessToken":"abc"} the match is at 1, the value starts
            // at 16 and its closing quote is at 19, so three characters are replaced.
            const auto at = body.find("\"accessToken\":\"") + 15;
            return body.replace(at, body.find('"', at) - at, token);
        });
    };
    struct Case {
        std::string name;
        std::function<void(BackendFake&)> arrange;
        std::string error_part;
        std::string_view page;
        // Shows how far the sign-in got: 0 when it ended before the account was asked for, 1 when
        // it failed at that request or after it.
        std::size_t me_requests;
    };
    namespace text = util::loopback_http::page_text;
    const std::vector<Case> cases = {
        {"declined", [](BackendFake& f) { f.deny_authorization(true); }, "Вход отменён", text::cancelled, 0},
        {"exchange refused",
         [](BackendFake& f) { f.server.route("/api/v1/auth/oauth/token", Reply::json(R"({"error":"nope"})", 400)); },
         "Wrenfold account failed: HTTP 400", text::failed, 0},
        {"me refused", [](BackendFake& f) { f.server.route("/api/v1/auth/me", Reply::status(401)); },
         "Wrenfold account failed: HTTP 401", text::failed, 1},
        {"me not a record", [](BackendFake& f) { f.server.route("/api/v1/auth/me", Reply::json(R"({"email":"x"})")); },
         "Failed to parse Wrenfold account response", text::failed, 1},
        {"token without dots", [&](BackendFake& f) { replace_access_token(f, "opaque-token"); },
         "Сервис не сообщил, какому аккаунту принадлежит вход", text::failed, 1},
        {"subject not a uuid",
         [&](BackendFake& f) { replace_access_token(f, BackendFake::token_for_subject("player-7")); },
         "Сервис не сообщил, какому аккаунту принадлежит вход", text::failed, 1},
        {"reply without refresh expiry",
         [](BackendFake& f) {
             // Cuts the reply off at the key and closes the object again, so it stays valid JSON
             // and fails for the missing field, not for its syntax.
             f.edit_token_replies(
                 [](std::string body) { return body.substr(0, body.find(",\"refreshTokenExpiresAt\"")) + "}"; });
         },
         "Failed to parse Wrenfold account response", text::failed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case keeps changed routes from carrying over and starts the request
        // counts at zero.
        BackendFake fake;
        c.arrange(fake);
        // The browser outlives the rounds, so its earlier visits are counted first and exactly one
        // more is awaited.
        const std::size_t visits = browser.visits().size();
        const auto answer = call("wrenfold_login");
        EXPECT_FALSE(answer.ok());
        EXPECT_NE(answer.error_text().find(c.error_part), std::string::npos) << answer.error_text();
        ASSERT_TRUE(browser.wait_for_visits(visits + 1));
        EXPECT_NE(browser.visits().back().body.find(c.page), std::string::npos) << browser.visits().back().body;
        EXPECT_EQ(fake.server.requests("/api/v1/auth/me").size(), c.me_requests);
        expect_signed_out_unchanged();
        // Stricter than the helper above, which looks at one event name: a failed sign-in must not
        // announce a created or selected profile either.
        EXPECT_TRUE(window->events().empty());
        for (const auto& token : fake.issued()) EXPECT_EQ(answer.json.find(token), std::string::npos);
    }
}

TEST_F(WrenfoldSignIn, SigningInAgainKeepsThePlayStatistics) {
    ASSERT_TRUE(call("wrenfold_login").ok());
    const DateTime created = pm::wrenfold_profile()->created_at;
    {
        auto doc = PROFILES_CONFIG->lock();
        // A value that a newly created profile would not have, so finding it after the second
        // sign-in proves that the existing record was updated.
        doc->accounts.back().wrenfold()->played_time = 4242;
    }
    window->clear();
    ASSERT_TRUE(call("wrenfold_login").ok());
    // No created or selected event appears, because the account was already stored and current;
    // only its session is new.
    EXPECT_EQ(window->names(), std::vector<std::string>{"wrenfold:changed"});
    EXPECT_EQ(pm::wrenfold_profile()->played_time, 4242);
    EXPECT_EQ(pm::wrenfold_profile()->created_at, created);
    EXPECT_EQ(pm::wrenfold_profile()->session.access_token, backend.last_access_token());
}

TEST_F(WrenfoldSignIn, WithoutAUsableBackendNothingIsOpened) {
    // No backend origin and no setting.
    config::origins::replace("backend", std::nullopt);
    EXPECT_EQ(call("wrenfold_login").error_text(), "The service \"backend\" is not configured in this build");
    EXPECT_EQ(call("wrenfold_account").json, "null");
    // Plain http to another host would carry the code and tokens in the clear.
    config::common_config::COMMON_CONFIG->lock()->network_settings.wrenfold_base_url =
        "http://backend.example.test/api/v1/auth";
    // Plain http is accepted for loopback addresses, which the fake service itself uses, and
    // refused for another host before the browser is opened.
    const auto refused = call("wrenfold_login");
    EXPECT_NE(refused.error_text().find("refusing to send credentials over plain http to backend.example.test"),
              std::string::npos)
        << refused.error_text();
    // The browser cannot be started.
    config::common_config::COMMON_CONFIG->lock()->network_settings.wrenfold_base_url = backend.base_url();
    browser.fail_with("no browser here");
    EXPECT_EQ(call("wrenfold_login").error_text(), "Не удалось открыть браузер: no browser here");
    // An address the browser failed to open is not recorded, so the list stays empty after the
    // three attempts, and none of them reached the service.
    EXPECT_TRUE(browser.opened().empty());
    EXPECT_TRUE(backend.server.requests().empty());
    expect_signed_out_unchanged();
}

TEST_F(WrenfoldSignIn, SignOutWithoutAnAccountOrWithoutTheBackend) {
    // Signing out while signed out succeeds and still announces null, but there is no token to
    // revoke, so no request is sent.
    ASSERT_TRUE(call("wrenfold_logout").ok());
    EXPECT_EQ(window->names(), std::vector<std::string>{"wrenfold:changed"});
    EXPECT_EQ(window->payloads("wrenfold:changed"), std::vector<std::string>{"null"});
    EXPECT_TRUE(backend.server.requests().empty());

    ASSERT_TRUE(call("wrenfold_login").ok());
    window->clear();
    // Nothing is expected to listen on port 1, so the revoke request fails. The local sign-out
    // must still succeed, leaving one log line as the trace of the failure.
    config::origins::replace("backend", "http://127.0.0.1:1");
    const auto logout = call("wrenfold_logout");
    EXPECT_TRUE(logout.ok());
    EXPECT_FALSE(wp::is_signed_in());
    EXPECT_EQ(window->payloads("wrenfold:changed"), std::vector<std::string>{"null"});
    EXPECT_EQ(logs.matching("wrenfold: token revoke failed: Wrenfold account").size(), 1u);
}

TEST(WrenfoldBaseUrl, SettingBuiltInAndTrailingSlashes) {
    testing::http::NetworkReset network;
    config::origins::replace("backend", "https://backend.example.test");
    // An unset and an empty setting both use the built-in origin with the API path added, while
    // another setting is taken without that path. Trailing slashes are cut, however many there
    // are. "///" is not empty, so it does not fall back, and trimming leaves nothing of it.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "https://backend.example.test/api/v1/auth"},
        {"", "https://backend.example.test/api/v1/auth"},
        {"https://id.example.test/auth///", "https://id.example.test/auth"},
        {"http://127.0.0.1:9/x", "http://127.0.0.1:9/x"},
        {"///", ""},
    };
    for (const auto& [setting, base] : cases) {
        // The lock lasts for this statement only, so it is free again when base_url() reads the
        // setting.
        config::common_config::COMMON_CONFIG->lock()->network_settings.wrenfold_base_url = setting;
        EXPECT_EQ(wp::base_url(), base) << setting.value_or("(unset)");
    }
    config::origins::reset();
}

TEST(WrenfoldSubject, TheAccountIdOfAnAccessToken) {
    const std::string id = "3b0f6c2e-8d41-4a7e-9f15-c2d7e86a0b94";
    // Encodes a payload the way a JWT does, URL-safe and without padding; the cases put a header
    // and, where wanted, a signature around it.
    const auto payload = [](std::string_view json) {
        return base64::encode(json, base64::Variant::UrlSafeUnpadded);
    };
    // The id is the "sub" string in the second dot-separated part. Capitals and missing dashes
    // still give the normal lower-case form. Padding, characters outside the alphabet, a number, a
    // missing key, an array or a text that is no UUID give no id, and must not throw.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {BackendFake::token_for_subject(id), id},
        {BackendFake::token_for_subject("3B0F6C2E8D414A7E9F15C2D7E86A0B94"), id},
        {"h." + payload(R"({"sub":")" + id + "\"}"), id},  // no signature part
        {"no-dots-at-all", std::nullopt},
        {"h." + payload(R"({"sub":")" + id + "\"}") + "=.s", std::nullopt},
        {"h.!!!.s", std::nullopt},
        {"h." + payload("not json") + ".s", std::nullopt},
        {"h." + payload(R"({"sub":42})") + ".s", std::nullopt},
        {"h." + payload(R"({"name":"x"})") + ".s", std::nullopt},
        {"h." + payload(R"(["sub"])") + ".s", std::nullopt},
        {BackendFake::token_for_subject("player-7"), std::nullopt},
    };
    for (const auto& [token, expected] : cases) {
        const auto got = wp::subject_of(token);
        EXPECT_EQ(got ? std::optional<std::string>(got->to_string()) : std::nullopt, expected) << token;
    }
}

}  // namespace
}  // namespace wrenfold::profile
