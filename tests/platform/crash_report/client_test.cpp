#include "test_paths.hpp"
#include "platform/crash_report/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/crash_report/endpoint.hpp"
#include "platform/crash_report/fake_endpoint.hpp"

namespace wrenfold::crash_report {
namespace {

using testing::envelope_event;
using testing::FakeCrashEndpoint;

const json::Value& at(const json::Value& v, std::string_view key) {
    const auto* found = v.find(key);
    if (!found) throw std::runtime_error("missing key " + std::string(key));
    return *found;
}

Options options_for(const FakeCrashEndpoint& fake) {
    Options o;
    o.endpoint = fake.endpoint();
    o.release = "Wrenfold@2.0.7";
    return o;
}

TEST(CrashReportEndpoint, AcceptsOnlyWellFormedEncryptedOrLoopbackEndpoints) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.io/4505", true},
        {"http://0123456789abcdef0123456789abcdef@127.0.0.1:9000/42", true},
        {"http://0123456789abcdef0123456789abcdef@localhost/42/", true},
        {"http://0123456789abcdef0123456789abcdef@reports.example.io/42", false},
        {"ftp://0123456789abcdef0123456789abcdef@reports.example.io/42", false},
        {"https://key:secret@reports.example.io/42", false},
        {"https://reports.example.io/42", false},
        {"https://key@reports.example.io/project", false},
        {"https://key@/42", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Endpoint::parse(c.text).has_value(), c.ok) << c.text;

    const auto e = Endpoint::parse("https://abc@o1.ingest.example.io:8443/4505");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->envelope_url(), "https://o1.ingest.example.io:8443/api/4505/envelope/");
    EXPECT_NE(e->auth_header("c/1").find("sentry_key=abc"), std::string::npos);
}

TEST(CrashReportClient, WithoutEndpointRecordsAndSendsNothing) {
    Client client(Options{});
    EXPECT_FALSE(client.enabled());
    client.add_breadcrumb(Level::Warning, "a", "b");
    EXPECT_TRUE(client.breadcrumbs().empty());
    EXPECT_EQ(client.capture_message(Level::Error, "a", "b"), "");
    EXPECT_TRUE(client.flush(std::chrono::milliseconds(10)));
}

TEST(CrashReportClient, SendsOneEnvelopeWithScopeAndScrubbedBreadcrumbs) {
    FakeCrashEndpoint fake;
    {
        Client client(options_for(fake));
        ASSERT_TRUE(client.enabled());
        client.set_tag("channel", "beta");
        client.add_breadcrumb(Level::Warning, "api::config", "retrying with password=hunter2");
        client.add_breadcrumb(Level::Info, "util::file", "path /tmp/\xff\xfe");
        const auto id = client.capture_message(Level::Error, "api::config",
                                               "request failed: Authorization: Bearer sekrit-token-1");
        EXPECT_EQ(id.size(), 32u);
        ASSERT_TRUE(client.flush(std::chrono::seconds(20)));
    }
    // The fake answers before it records the request.
    ASSERT_TRUE(fake.wait_for(1));
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/42/envelope/");
    EXPECT_EQ(r.headers.at("content-type"), "application/x-sentry-envelope");
    EXPECT_NE(r.headers.at("x-sentry-auth").find(std::string("sentry_key=") + FakeCrashEndpoint::kKey),
              std::string::npos);
    EXPECT_EQ(r.body.find("hunter2"), std::string::npos);
    EXPECT_EQ(r.body.find("sekrit-token-1"), std::string::npos);

    const auto event = envelope_event(r.body);
    EXPECT_EQ(at(event, "level").as_string(), "error");
    EXPECT_EQ(at(event, "logger").as_string(), "api::config");
    EXPECT_EQ(at(at(event, "message"), "formatted").as_string(),
              "request failed: Authorization: Bearer [Filtered]");
    EXPECT_EQ(at(event, "release").as_string(), "Wrenfold@2.0.7");
    EXPECT_EQ(at(at(event, "tags"), "channel").as_string(), "beta");
    const auto& crumbs = at(at(event, "breadcrumbs"), "values").items();
    ASSERT_EQ(crumbs.size(), 2u);
    EXPECT_EQ(at(crumbs[0], "level").as_string(), "warning");
    EXPECT_EQ(at(crumbs[0], "category").as_string(), "api::config");
    EXPECT_EQ(at(crumbs[0], "message").as_string(), "retrying with password=[Filtered]");
    // Bytes that are not UTF-8 do not cost the report.
    EXPECT_EQ(at(crumbs[1], "message").as_string().substr(0, 10), "path /tmp/");
    EXPECT_NE(at(crumbs[1], "message").as_string().find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(CrashReportClient, KeepsTheNewestHundredBreadcrumbs) {
    FakeCrashEndpoint fake;
    Client client(options_for(fake));
    for (int i = 0; i < 150; ++i) client.add_breadcrumb(Level::Info, "t", std::to_string(i));
    const auto crumbs = client.breadcrumbs();
    ASSERT_EQ(crumbs.size(), 100u);
    EXPECT_EQ(crumbs.front().message, "50");
    EXPECT_EQ(crumbs.back().message, "149");
}

TEST(CrashReportClient, ShutdownGivesUpOnAnEndpointThatNeverAnswers) {
    // A listening socket that is never accepted: connections wait in its backlog.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    Options o;
    o.endpoint = fmt::format("http://abc@127.0.0.1:{}/1", ntohs(addr.sin_port));
    o.shutdown_timeout = std::chrono::milliseconds(200);
    o.send_timeout = std::chrono::minutes(10);
    {
        Client client(o);
        client.capture_message(Level::Error, "t", "lost");
        EXPECT_FALSE(client.flush(std::chrono::milliseconds(100)));
        client.close();  // returns although the send is still waiting
        EXPECT_EQ(client.capture_message(Level::Error, "t", "after close"), "");
    }
    ::close(fd);
}

TEST(CrashReportClient, ReportsAnUncaughtExceptionBeforeTheProcessEnds) {
    FakeCrashEndpoint fake;
    const auto options = options_for(fake);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Straight to exec: a fork of this many-threaded process may only
        // call what is safe after fork.
        ::execl(::wrenfold::testing::crash_child_bin(), ::wrenfold::testing::crash_child_bin(), options.endpoint.c_str(),
                options.release.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);

    ASSERT_TRUE(fake.wait_for(1));
    const auto body = fake.requests().at(0).body;
    EXPECT_EQ(body.find("abc123"), std::string::npos);
    const auto event = envelope_event(body);
    EXPECT_EQ(at(event, "level").as_string(), "fatal");
    const auto& exception = at(at(event, "exception"), "values").items().at(0);
    EXPECT_EQ(at(exception, "type").as_string(), "std::runtime_error");
    EXPECT_EQ(at(exception, "value").as_string(), "boom with access_token=[Filtered]");
    EXPECT_FALSE(at(at(exception, "mechanism"), "handled").as_bool());
}

TEST(CrashReportClient, GuardInstallsAndRemovesTheProcessClient) {
    FakeCrashEndpoint fake;
    {
        auto guard = init(options_for(fake));
        EXPECT_EQ(current(), guard.client());
        auto moved = std::move(guard);
        EXPECT_EQ(current(), moved.client());
    }
    EXPECT_EQ(current(), nullptr);
}

}  // namespace
}  // namespace wrenfold::crash_report
