/*
 * Checks how the shared client takes its timeout and proxy from the settings, or its proxy from
 * the environment when none is configured. Settings, environment and client are shared by the
 * whole process, so a NetworkReset is created before they are touched; set_proxy or
 * replace_http_client then puts a change into effect before requests are sent. Most requests name
 * a host that only the fake proxies know, so an answer proves the route, and the records of proxy
 * and server confirm it.
 */
#include "util/http/client.hpp"

#include <gtest/gtest.h>

#include "config/common_config.hpp"
#include "support/http/environment.hpp"
#include "support/http/fake_proxy.hpp"
#include "support/http/run.hpp"
#include "support/http/scripted_server.hpp"
#include "support/log_capture.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::util::http {
namespace {

using config::common_config::COMMON_CONFIG;
using config::common_config::ProxySettings;
using testing::LogCapture;
using testing::http::FakeProxy;
using testing::http::NetworkReset;
using testing::http::Reply;
using testing::http::run;
using testing::http::ScriptedServer;

// A host name that only the fake proxies resolve.
constexpr std::string_view kMadeUpHost = "api.wrenfold.test";

ProxySettings http_proxy(const FakeProxy& proxy, std::optional<std::string> login = std::nullopt,
                         std::optional<std::string> password = std::nullopt) {
    return ProxySettings{"http", "127.0.0.1", proxy.port(), std::move(login), std::move(password)};
}

// Pairs the made-up name with the real server's port: the proxy resolves the name and reaches the
// server, while a direct request would find no address.
std::string made_up_url(const ScriptedServer& server, std::string_view path) {
    return fmt::format("http://{}:{}{}", kMadeUpHost, server.port(), path);
}

// execute does not judge the status, so an error status is returned as a number, while a failure
// to get an answer is thrown.
std::uint16_t get(std::string url) {
    auto r = ApiRequest("GET", std::move(url));
    r.context = "proxy test";
    return run(std::move(r).execute()).status;
}

// A request through a proxy that does not take its sign-in fails as the
// proxy's refusal, naming the proxy (beside the kind too, for the page's
// sentence) and never its password.
void expect_proxy_refused(std::string url) {
    try {
        get(std::move(url));
        ADD_FAILURE() << "answered";
    } catch (const wrenfold::Error& e) {
        EXPECT_EQ(e.error_kind(), ErrorKind::ProxyRefused) << e.what();
        EXPECT_EQ(e.error_class().host, "127.0.0.1") << e.what();
        // The fragment begins with a comma so that it can follow fields already written in a JSON
        // object.
        EXPECT_EQ(kind_fields_json(e.error_class()), R"(,"kind":"proxyRefused","host":"127.0.0.1")");
        EXPECT_NE(std::string_view(e.what()).find("the proxy 127.0.0.1 refused the sign-in"), std::string_view::npos)
            << e.what();
        // These are the passwords the callers sign in with, s3cr covering s3cr:t. A test that uses
        // another one has to add it here, or a leak of it would go unnoticed.
        for (const char* secret : {"s3cr", "not-it", "wrong"})
            EXPECT_EQ(std::string_view(e.what()).find(secret), std::string_view::npos) << e.what();
    }
}

TEST(HttpSharedClient, TimeoutComesFromTheSettings) {
    NetworkReset network;
    // Zero selects 10 seconds, not an instant timeout. The largest setting does not fit in
    // nanoseconds, so it is held at the maximum instead of overflowing into a short or negative
    // time.
    const std::pair<std::uint64_t, std::chrono::nanoseconds> cases[] = {
        {0, std::chrono::seconds(10)},
        {1, std::chrono::seconds(1)},
        {45, std::chrono::seconds(45)},
        {UINT64_MAX, std::chrono::nanoseconds::max()}};
    for (const auto& [setting, expected] : cases) {
        // The lock is a temporary, released at the end of this statement, before the calls below
        // read the setting.
        COMMON_CONFIG->lock()->network_settings.request_timeout = setting;
        EXPECT_EQ(configured_timeout(), expected) << setting;
        EXPECT_EQ(ApiRequest("GET", "http://x").timeout, expected);
    }
}

TEST(HttpProxySettings, ProxyIsAddedOnlyWhenUsable) {
    NetworkReset network;
    // The exact word none and a missing address mean no proxy, without a warning. Other unusable
    // values do warn: None in capitals, an unknown scheme, an empty address, or one that carries a
    // login or a path. Usable rows show the normalised form: SOCKS5 is lower-cased and a missing
    // port becomes 8080. Credentials need a non-empty login and a password that is present, though
    // it may be empty.
    const struct {
        ProxySettings settings;
        std::optional<std::string> url;  // none: the builder is unchanged
        std::optional<std::pair<std::string, std::string>> auth;
        bool warns;
    } cases[] = {
        {{"none", "10.0.0.2", 3128, {}, {}}, {}, {}, false},
        {{"http", {}, 3128, "u", "p"}, {}, {}, false},
        {{"None", "10.0.0.2", 3128, {}, {}}, {}, {}, true},
        {{"NONE", "10.0.0.2", {}, {}, {}}, {}, {}, true},
        {{"ftp", "10.0.0.2", {}, {}, {}}, {}, {}, true},
        {{"http", "", {}, {}, {}}, {}, {}, true},
        {{"http", "user:pw@10.0.0.2", {}, {}, {}}, {}, {}, true},
        {{"http", "10.0.0.2/x", {}, {}, {}}, {}, {}, true},
        {{"SOCKS5", "10.0.0.2", {}, {}, {}}, "socks5://10.0.0.2:8080", {}, false},
        {{"socks5h", "proxy.lan", 1080, {}, {}}, "socks5h://proxy.lan:1080", {}, false},
        {{"https", "proxy.lan", 443, "", "p"}, "https://proxy.lan:443", {}, false},
        {{"http", "proxy.lan", 3128, "u", {}}, "http://proxy.lan:3128", {}, false},
        {{"http", "proxy.lan", 3128, "u", ""}, "http://proxy.lan:3128", std::pair{"u", ""}, false},
        {{"socks4a", "proxy.lan", 9, "u", "p w"}, "socks4a://proxy.lan:9", std::pair{"u", "p w"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.proxy_type + " " + c.settings.ip.value_or("(no ip)"));
        LogCapture logs;
        const ClientBuilder b = apply_proxy_settings(ClientBuilder(), c.settings);
        const auto& proxy = b.config().proxy;
        ASSERT_EQ(proxy.has_value(), c.url.has_value());
        EXPECT_EQ(logs.matching("not using the proxy").size(), c.warns ? 1u : 0u);
        // What is logged here is what the proxy check answers.
        EXPECT_EQ(proxy_problem(c.settings).has_value(), c.warns);
        // The row with user:pw in its address does warn, so the warning must not repeat that
        // address as typed.
        for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("pw"), std::string::npos) << r.message;
        if (!proxy) continue;
        EXPECT_EQ(proxy->url(), *c.url);
        ASSERT_EQ(proxy->has_credentials(), c.auth.has_value());
        if (c.auth) {
            EXPECT_EQ(std::pair(proxy->login(), proxy->password()), *c.auth);
        }
        for (const char* direct : {"localhost", "127.0.0.1", "[::1]"})
            EXPECT_TRUE(proxy->bypassed().matches(direct));
        EXPECT_FALSE(proxy->bypassed().matches("127.0.0.2"));
    }
}

TEST(HttpProxy, RequestsGoThroughTheConfiguredProxyAndLoopbackGoesDirect) {
    NetworkReset network;
    ScriptedServer server;
    ScriptedServer other("127.0.0.2");
    server.route("/x", Reply::text("via"));
    other.route("/y", Reply::text("via"));
    FakeProxy proxy;
    proxy.resolve(std::string(kMadeUpHost));
    NetworkReset::set_proxy(http_proxy(proxy));

    EXPECT_EQ(get(made_up_url(server, "/x")), 200);
    EXPECT_EQ(get(other.url("/y")), 200);
    EXPECT_EQ(get(server.url("/x")), 200);
    EXPECT_EQ(get(fmt::format("http://localhost:{}/x", server.port())), 200);

    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 2u);
    // For plain http the proxy gets the full URL as its target, not just the path, since it has to
    // find the host itself.
    EXPECT_EQ(seen[0].target, made_up_url(server, "/x"));
    EXPECT_EQ(seen[1].target, other.url("/y"));
    EXPECT_EQ(server.requests("/x").size(), 3u);
}

TEST(HttpProxy, AuthenticatesWithBasicCredentials) {
    NetworkReset network;
    ScriptedServer server;
    server.route("/x", Reply::text("ok"));
    // The password holds a colon, the character that also joins login and password in Basic
    // credentials, so only the first colon may count as the separator.
    FakeProxy proxy(std::pair{"alice", "s3cr:t"});
    proxy.resolve(std::string(kMadeUpHost));
    LogCapture logs;

    NetworkReset::set_proxy(http_proxy(proxy, "alice", "s3cr:t"));
    EXPECT_EQ(get(made_up_url(server, "/x")), 200);
    // A refused sign-in is the proxy's failure, never the server's answer 407.
    NetworkReset::set_proxy(http_proxy(proxy, "alice", "wrong"));
    expect_proxy_refused(made_up_url(server, "/x"));
    NetworkReset::set_proxy(http_proxy(proxy, "", "s3cr:t"));
    expect_proxy_refused(made_up_url(server, "/x"));

    const auto seen = proxy.requests();
    // At least 3, because the test leaves open whether a refused request is sent again. Only the
    // first is admitted, and the last, made with an empty login, carries no sign-in header.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_TRUE(seen[0].admitted);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_FALSE(seen[i].admitted);
    EXPECT_FALSE(seen.back().proxy_authorization.has_value());
    EXPECT_EQ(server.requests("/x").size(), 1u);
    // The sign-in is meant for the proxy alone, so it must be gone when the request reaches the
    // server.
    EXPECT_FALSE(server.requests("/x")[0].header("Proxy-Authorization"));
    for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("s3cr"), std::string::npos) << r.message;
}

// For https the refusal answers the CONNECT, before a tunnel exists, so the request itself is not
// sent and the server sees nothing.
TEST(HttpProxy, ATunnelWhoseSignInIsRefusedNamesTheProxy) {
    NetworkReset network;
    ScriptedServer server;
    FakeProxy proxy(std::pair{"alice", "pw"});
    proxy.resolve(std::string(kMadeUpHost));
    NetworkReset::set_proxy(http_proxy(proxy, "alice", "not-it"));
    expect_proxy_refused(fmt::format("https://{}:{}/x", kMadeUpHost, server.port()));
    ASSERT_FALSE(proxy.requests().empty());
    EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpProxy, HttpsTunnelsThroughConnect) {
    NetworkReset network;
    ScriptedServer server;
    FakeProxy proxy(std::pair{"alice", "pw"});
    proxy.resolve(std::string(kMadeUpHost));
    NetworkReset::set_proxy(http_proxy(proxy, "alice", "pw"));
    auto r = ApiRequest("GET", fmt::format("https://{}:{}/x", kMadeUpHost, server.port()));
    // The plain-text server cannot finish a TLS handshake; the tunnel itself is what is checked.
    EXPECT_THROW(run(std::move(r).execute()), ApiError);
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    // CONNECT names only host and port; the path would travel inside the tunnel.
    EXPECT_EQ(seen[0].target, fmt::format("{}:{}", kMadeUpHost, server.port()));
    EXPECT_TRUE(seen[0].admitted);
}

// The client is looked up again for each attempt. The first attempt goes through first and is
// answered 503 while the settings change, so the retry goes through second.
TEST(HttpProxy, SavedSettingsApplyFromTheNextAttempt) {
    NetworkReset network;
    FakeProxy first, second;
    first.resolve(std::string(kMadeUpHost));
    second.resolve(std::string(kMadeUpHost));
    ScriptedServer server;
    int calls = 0;
    server.handle("/x", [&](const testing::http::CapturedRequest&) {
        // The counter is raised before it is compared, so only the first call saves settings. The
        // retry and the later request from the old handle both get the plain answer.
        if (++calls > 1) return Reply::text("ok");
        // The user saves new settings while the first attempt is answered.
        NetworkReset::set_proxy(http_proxy(second));
        return Reply::status(503);
    });
    NetworkReset::set_proxy(http_proxy(first));
    const Client old_handle = get_http_client();

    auto r = ApiRequest("GET", made_up_url(server, "/x"));
    r.retry.max_attempts = 2;
    EXPECT_EQ(run(std::move(r).execute()).status, 200);
    EXPECT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(second.requests().size(), 1u);

    // A handle taken before the save keeps the client it was taken from.
    wrenfold::net::Request again;
    again.url = made_up_url(server, "/x");
    EXPECT_EQ(run(old_handle.send(again)).status, 200);
    EXPECT_EQ(first.requests().size(), 2u);
}

TEST(HttpProxy, EnvironmentProxiesApplyWhenNoneIsConfigured) {
    const char* names[][2] = {{"http_proxy", "no_proxy"},
                              {"HTTP_PROXY", "NO_PROXY"},
                              {"all_proxy", "no_proxy"},
                              {"ALL_PROXY", "NO_PROXY"}};
    for (const auto& [proxy_variable, no_proxy_variable] : names) {
        SCOPED_TRACE(proxy_variable);
        NetworkReset network;
        ScriptedServer server;
        server.route("/x", Reply::text("ok"));
        FakeProxy proxy;
        proxy.resolve(std::string(kMadeUpHost));
        network.env().set(proxy_variable, proxy.url()).set(no_proxy_variable, "direct.test,127.0.0.1");
        replace_http_client();

        EXPECT_EQ(get(made_up_url(server, "/x")), 200);
        EXPECT_EQ(get(server.url("/x")), 200);
        ASSERT_EQ(proxy.requests().size(), 1u);
        EXPECT_EQ(proxy.requests()[0].target, made_up_url(server, "/x"));
        // An https request does not take the http-only variable.
        const Client c = get_http_client();
        const auto https = wrenfold::net::Url::parse(fmt::format("https://{}/", kMadeUpHost));
        // all_proxy, in either case, serves https as well. Only the choice of proxy is asked for
        // here; nothing is sent.
        EXPECT_EQ(c.proxy_for(https) != nullptr, std::string_view(proxy_variable) != "http_proxy" &&
                                                     std::string_view(proxy_variable) != "HTTP_PROXY");
        EXPECT_EQ(c.proxy_for(wrenfold::net::Url::parse("http://sub.direct.test/")), nullptr);
    }
}

// Only the configured proxy knows the made-up name, and the environment's proxy must see no
// request: the two are neither chained nor tried in turn.
TEST(HttpProxy, ConfiguredProxyReplacesTheEnvironment) {
    NetworkReset network;
    ScriptedServer server;
    server.route("/x", Reply::text("ok"));
    FakeProxy configured, environment;
    configured.resolve(std::string(kMadeUpHost));
    network.env().set("http_proxy", environment.url());
    NetworkReset::set_proxy(http_proxy(configured));
    EXPECT_EQ(get(made_up_url(server, "/x")), 200);
    EXPECT_EQ(configured.requests().size(), 1u);
    EXPECT_TRUE(environment.requests().empty());
}

}  // namespace
}  // namespace wrenfold::util::http
