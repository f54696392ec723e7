// The settings page's proxy check, through the command table as the page
// calls it.

#include "util/http/commands.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "ipc/invoke.hpp"
#include "platform/json/codec.hpp"
#include "support/http/environment.hpp"
#include "support/http/fake_proxy.hpp"
#include "support/http/scripted_server.hpp"

namespace wrenfold::util::http {
namespace {

TEST(ProxyCheck, GoesThroughTheSavedProxy) {
    testing::http::NetworkReset reset;
    testing::http::ScriptedServer server("127.0.0.2");
    server.route("/missing", testing::http::Reply::status(404));
    // Admits only this login and password, the pair that the saved settings below carry.
    testing::http::FakeProxy proxy({{"user", "secret"}});
    // The name is known to the proxy alone, so an answer from it shows that the request did not go
    // out directly.
    proxy.resolve("service.test", "127.0.0.2");
    const std::string url = fmt::format("http://service.test:{}/missing", server.port());

    // Doubled braces are fmt's escape for a literal brace; the single pair takes the port.
    const std::string proxied = fmt::format(
        R"({{"config":{{"network_settings":{{"proxy_settings":{{"proxy_type":"http","ip":"127.0.0.1","port":{},)"
        R"("login":"user","password":"secret"}}}}}}}})",
        proxy.port());
    ASSERT_EQ(ipc::invoke("save_common_config", proxied).json, "null");
    const auto through = ipc::invoke("check_proxy_connection",
                                     json::to_text(std::map<std::string, std::string>{{"url", url}}));
    // A 404 is a successful check: the command reports whatever status came back, as a JSON
    // number.
    EXPECT_EQ(through.json, "404") << through.json;
    ASSERT_FALSE(proxy.requests().empty());
    // Looks at the last request, so an earlier try without credentials would be tolerated.
    EXPECT_TRUE(proxy.requests().back().admitted);

    const auto bad = ipc::invoke("check_proxy_connection", R"({"url":"not a url"})");
    EXPECT_EQ(bad.kind, ipc::Answer::Kind::Error);
}


// Goes through the JSON writer so that quotes or backslashes in the address are escaped.
std::string url_argument(const std::string& url) {
    return json::to_text(std::map<std::string, std::string>{{"url", url}});
}

TEST(ProxyCheck, AnswersOnTheHeadAndNeverReadsTheBody) {
    testing::http::NetworkReset reset;
    testing::http::ScriptedServer server;
    // The head and a little of a large body, then silence.
    server.route("/stall", testing::http::Reply::text(std::string(1 << 20, 'x')).stall_after(16));
    const auto answer = ipc::invoke("check_proxy_connection", url_argument(server.url("/stall")));
    // The status is known once the head is in. Waiting for the promised 1 MiB would hang, since
    // the server stops after 16 bytes.
    EXPECT_EQ(answer.json, "200") << answer.json;
    // The transfer was given up, not left hanging: the server sees the client go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The server may notice the closed connection after the command has returned, hence the
    // polling. The 30 seconds are only an upper bound.
    while (server.hangups() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(server.hangups(), 1u);
}

TEST(ProxyCheck, ReportsAProxySettingThatCannotBeUsed) {
    testing::http::NetworkReset reset;
    testing::http::ScriptedServer server;
    server.route("/ok", testing::http::Reply::status(204));
    // Credentials, a space and a path: each makes the value unfit as a host name.
    for (const std::string ip : {"user:pw@10.0.0.2", "proxy host", "10.0.0.2/x"}) {
        const std::string saved = fmt::format(
            R"({{"config":{{"network_settings":{{"proxy_settings":{{"proxy_type":"http","ip":{},"port":3128}}}}}}}})",
            json::to_text(ip));
        // Saving accepts the bad host; the error appears only when the proxy is used.
        ASSERT_EQ(ipc::invoke("save_common_config", saved).json, "null");
        const auto answer = ipc::invoke("check_proxy_connection", url_argument(server.url("/ok")));
        ASSERT_EQ(answer.kind, ipc::Answer::Kind::Error) << ip << ": " << answer.json;
        EXPECT_NE(answer.error_text().find("the proxy host is not a host name"), std::string::npos)
            << answer.error_text();
        // The message must not repeat the password typed into the host field.
        EXPECT_EQ(answer.error_text().find("pw"), std::string::npos) << answer.error_text();
        EXPECT_EQ(answer.error_class.kind, ErrorKind::Invalid);
    }
    // Not quietly tried on the direct route.
    EXPECT_TRUE(server.requests().empty());

    // A usable proxy setting again: the check goes out.
    ASSERT_EQ(ipc::invoke("save_common_config", R"({"config":{}})").json, "null");
    // The empty config drops the bad proxy, and the next check must follow the new settings
    // instead of holding on to the earlier failure.
    EXPECT_EQ(ipc::invoke("check_proxy_connection", url_argument(server.url("/ok"))).json, "204");
}

}  // namespace
}  // namespace wrenfold::util::http
