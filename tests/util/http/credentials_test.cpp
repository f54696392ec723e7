/*
 * Checks when a request may carry credentials: over https, or over plain http to a loopback host.
 * One table tests the URL rule alone; the fixture then sends requests through a fake proxy to a
 * made-up host, so the client sees a remote plain-http address while a local server answers. There
 * a required credential stops the request, and an optional one is dropped from it.
 */
#include "util/http/credentials.hpp"

#include <gtest/gtest.h>

#include "support/http/environment.hpp"
#include "support/http/fake_proxy.hpp"
#include "support/http/run.hpp"
#include "support/http/scripted_server.hpp"
#include "support/log_capture.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::util::http {
namespace {

using config::common_config::ProxySettings;
using testing::LogCapture;
using testing::http::FakeProxy;
using testing::http::NetworkReset;
using testing::http::Reply;
using testing::http::run;
using testing::http::ScriptedServer;

TEST(HttpCredentials, OnlyHttpsAndLoopbackCarryThem) {
    const std::pair<const char*, bool> cases[] = {
        {"https://api.example/v1", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.3.2.1/x", true},
        {"http://localhost:1/x", true},
        {"http://[::1]:9/x", true},
        {"http://api.example/v1", false},
        {"HTTP://API.EXAMPLE/v1", false},
        {"http://127.0.0.1.evil.example/x", false},
        {"http://10.0.0.2/x", false},
        {"http://user:pw@api.example/x", false},
        // Fails when sent anyway; nothing to protect here.
        {"not a url", true},
    };
    for (const auto& [url, safe] : cases) EXPECT_EQ(credentials_safe_for(url), safe) << url;
}

// A host that only the fake proxy knows: a request that reaches the server went over plain http
// to a host that is not this machine, as far as the client can tell.
class PlainHttpCredentialsTest : public ::testing::Test {
  protected:
    // Runs after the members are built, so the proxy's port is known. network_ is declared first
    // and therefore destroyed last, after the proxy and the server.
    PlainHttpCredentialsTest() {
        proxy_.resolve("api.wrenfold.test");
        NetworkReset::set_proxy(ProxySettings{"http", "127.0.0.1", proxy_.port(), {}, {}});
        server_.route("/v1", Reply::json("{}"));
    }
    std::string url() const { return fmt::format("http://api.wrenfold.test:{}/v1", server_.port()); }

    NetworkReset network_;
    ScriptedServer server_;
    FakeProxy proxy_;
};

TEST_F(PlainHttpCredentialsTest, RequiredCredentialFailsBeforeAnyTraffic) {
    LogCapture logs;
    // Elements of an initializer list are const, so request is a copy that can be changed and
    // moved from.
    for (auto request : {ApiRequest("GET", url()).bearer("token"),
                         ApiRequest("GET", url()).credential_header("X-Api-Key", "key")}) {
        request.context = "Modrinth API";
        request.retry = RetryPolicy::remote_read();
        try {
            run(std::move(request).ignore());
            ADD_FAILURE() << "sent";
        } catch (const ApiError& e) {
            // Transport failures are normally retried; this one comes back unwrapped and without a
            // retry record, since another attempt would be refused too.
            EXPECT_EQ(e.kind(), ApiError::Kind::Transport);
            EXPECT_EQ(std::string(e.what()),
                      "Modrinth API: request failed: refusing to send credentials over plain http to "
                      "api.wrenfold.test; the address must use https");
        }
    }
    EXPECT_TRUE(proxy_.requests().empty());
    EXPECT_TRUE(logs.matching("retrying").empty());
}

// The request still goes out with its ordinary header, and the warning names the header left out
// but not its value.
TEST_F(PlainHttpCredentialsTest, OptionalCredentialIsLeftOutWithOneWarning) {
    LogCapture logs;
    auto request = ApiRequest("GET", url())
                       .credential_header("X-Api-Key", "s3cr3t", Credential::Optional)
                       .header("X-Plain", "p");
    request.context = "Modrinth API";
    run(std::move(request).ignore());
    const auto seen = server_.requests("/v1");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].header("X-Api-Key"));
    EXPECT_EQ(seen[0].header("X-Plain"), "p");
    const auto warnings = logs.matching("leaving out");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].message.find("X-Api-Key"), std::string::npos);
    EXPECT_EQ(warnings[0].message.find("s3cr3t"), std::string::npos);

    // Over loopback the same header goes out.
    run(ApiRequest("GET", server_.url("/v1"))
            .credential_header("X-Api-Key", "key", Credential::Optional)
            .bearer("t")
            .ignore());
    const auto direct = server_.requests("/v1");
    // The server's list still holds the earlier request, so the loopback one is direct[1].
    ASSERT_EQ(direct.size(), 2u);
    EXPECT_EQ(direct[1].header("X-Api-Key"), "key");
    EXPECT_EQ(direct[1].header("Authorization"), "Bearer t");
}

}  // namespace
}  // namespace wrenfold::util::http
