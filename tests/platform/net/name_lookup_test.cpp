// Names that cannot be looked up, as the page is told of them: an unknown
// name is Unresolved and names its host, unless the machine has no route at
// all (then it is Offline); a DNS server that never answers is a lookup that
// timed out, naming the host, not a server late to answer.
//
// The system's resolver is only ever asked inside a network and mount
// namespace of the test's own (unshare), whose resolv.conf names a FakeDns
// on its loopback: the machine's DNS is never asked. The outer test runs
// this same program inside it twice, without and then with a route.

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/download/batch.hpp"
#include "platform/error.hpp"
#include "platform/net/client.hpp"
#include "platform/net/error.hpp"
#include "support/eventually.hpp"
#include "support/http/environment.hpp"
#include "support/http/fake_dns.hpp"
#include "support/http/run.hpp"
#include "support/http/scripted_server.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"
#include "util/http/client.hpp"

namespace wrenfold::net {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInside = "WRENFOLD_LOOKUP_INSIDE";

TEST(NameLookup, FailuresNameTheHostAndSayOfflineOnlyWithoutARoute) {
    testing::TempDir dir("name-lookup");
    {
        // No search list; the resolver waits 30 s for each of two tries, far
        // past the test's own limits, so a second try shows that something
        // waited for the resolver.
        std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n";
    }
    const std::string script = R"(set -e
ip link set lo up
mount --bind "$1" /etc/resolv.conf
WRENFOLD_LOOKUP_INSIDE=no-route "$2" --gtest_filter='NameLookupInside.*'
ip route add default dev lo
WRENFOLD_LOOKUP_INSIDE=route "$2" --gtest_filter='NameLookupInside.*'
)";
    const auto log = dir / "inside.log";
    const int probe = testing::run_tool({"unshare", "-rmn", "true"}, dir / "probe.log");
    if (probe != 0) GTEST_SKIP() << "no user and network namespaces here (unshare exited " << probe << ")";
    const int status = testing::run_tool({"unshare", "-rmn", "sh", "-c", script, "sh", (dir / "resolv.conf").string(),
                                          std::filesystem::read_symlink("/proc/self/exe").string()},
                                         log);
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << output;
    // Both runs ran their cases; none was skipped for want of its namespace.
    EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
    EXPECT_EQ(output.find("FAILED"), std::string::npos) << output;
}

// Inside the namespace (else skipped): each case through the engine, whole
// and as a download's list, and one through the shared client's time-out.
class NameLookupInside : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* inside = std::getenv(kInside);
        if (!inside) GTEST_SKIP() << "run by NameLookup inside its namespace";
        with_route_ = std::string(inside) == "route";
        ASSERT_TRUE(dns_.listening());
        dns_.silent("silent.test");
    }

    static ErrorClass failure_of(std::string url) {
        Client client;
        Request request;
        request.url = std::move(url);
        request.head_within = 500ms;
        try {
            (void)testing::http::run(client.send(std::move(request)));
        } catch (const wrenfold::Error& e) {
            return e.error_class();
        }
        return {};
    }

    testing::http::DirectEnv env_;
    testing::http::FakeDns dns_;
    bool with_route_ = false;
};

TEST_F(NameLookupInside, TheKindAndTheHost) {
    EXPECT_EQ(has_any_route(), with_route_);
    const struct {
        const char* name;
        std::string url;
        ErrorClass expected;
    } cases[] = {
        {"an unknown name", "http://missing.test:8080/x",
         with_route_ ? ErrorClass{ErrorKind::Unresolved, 0, "missing.test"} : ErrorClass{ErrorKind::Offline, 0}},
        {"a name nobody answers for", "http://silent.test:8080/x", {ErrorKind::LookupTimeout, 0, "silent.test"}},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of(c.url), c.expected) << c.name;
    EXPECT_GE(dns_.unanswered(), 1u);
    // The failure came while the resolver still waited for its first answer:
    // neither the transfer nor the transfer thread waited for the lookup to give up.
    EXPECT_EQ(dns_.sent_again(), 0u);
}

TEST_F(NameLookupInside, ASharedClientTimeOutKeepsTheLookupsCause) {
    try {
        Request request;
        request.url = "http://silent.test:8080/x";
        const auto answer = testing::http::run(util::http::send_within(util::http::get_http_client(), std::move(request), 500ms));
        ADD_FAILURE() << "answered: " << answer.has_value() << " " << (answer ? answer->status : 0);
    } catch (const wrenfold::Error& e) {
        EXPECT_EQ(e.error_class(), (ErrorClass{ErrorKind::LookupTimeout, 0, "silent.test"})) << e.what();
        EXPECT_NE(std::string_view(e.what()).find("silent.test"), std::string_view::npos) << e.what();
    }
    EXPECT_EQ(dns_.sent_again(), 0u);
}

// A name nobody answers for costs one lookup's wait: a file is not tried
// again for it, and the requests that follow it to that name fail as it did
// without asking the resolver again.
TEST_F(NameLookupInside, ALookupThatRanOutOfTimeIsNotWaitedForAgain) {
    testing::TempDir files("late-lookup");
    download::BatchRun run;
    run.size = 1;
    run.attempts = {
        .max = 3, .first_pause = std::chrono::milliseconds(1), .max_pause = std::chrono::milliseconds(1)};
    run.make = [&files](std::size_t) {
        download::BatchFile file;
        file.request.url = "http://late.test:8080/a.jar";
        file.request.head_within = 500ms;
        file.sink = [&files] {
            download::DownloadOptions options;
            options.batch = true;
            return std::make_unique<download::FileSink>(files / "a.jar", std::move(options), "a.jar");
        };
        return file;
    };
    dns_.silent("late.test");
    const auto failed = testing::http::run(download::run_batch(Client{}, std::move(run)));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->failure.cause, download::Cause::Lookup);
    EXPECT_EQ(failed->failure.attempts, 1u);
    EXPECT_EQ(failed->failure.error_class, (ErrorClass{ErrorKind::LookupTimeout, 0, "late.test"}));
    const std::size_t asked = dns_.queries();
    EXPECT_EQ(failure_of("http://late.test:8080/b"), (ErrorClass{ErrorKind::LookupTimeout, 0, "late.test"}));
    EXPECT_EQ(dns_.queries(), asked);
}

// Without a route, a file's attempts fail at once: they wait for one instead
// of being spent (the link says waiting), and the file comes once the host
// can be reached. Run where the namespace has no route.
TEST_F(NameLookupInside, AFileWaitsForARouteWhileTheMachineHasNone) {
    if (with_route_) return;
    testing::TempDir files("route-wait");
    // On every address, so that it answers on the one the test gives the namespace later.
    testing::http::ScriptedServer server("0.0.0.0");
    const std::string body(3000, 'r');
    server.route("/a.jar", testing::http::Reply::text(body));
    download::BatchRun run;
    run.size = 1;
    run.attempts = {
        .max = 3, .first_pause = std::chrono::milliseconds(1), .max_pause = std::chrono::milliseconds(1)};
    run.make = [&](std::size_t) {
        download::BatchFile file;
        file.request.url = "http://10.83.0.2:" + std::to_string(server.port()) + "/a.jar";
        // A long limit: the wait for a route ends when the test gives one, long before.
        file.request.head_within = std::chrono::seconds(100);
        file.sink = [&files] {
            download::DownloadOptions options;
            options.batch = true;
            return std::make_unique<download::FileSink>(files / "a.jar", std::move(options), "a.jar");
        };
        return file;
    };
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    run.on_progress = [waiting](const download::BatchStatus& s) {
        if (s.link == download::BatchStatus::Link::Waiting) *waiting = true;
    };
    std::atomic<bool> over{false};
    std::optional<download::BatchFailure> failed;
    std::thread batch([&] {
        failed = testing::http::run(download::run_batch(Client{}, std::move(run)));
        over = true;
    });
    const bool waited =
        testing::eventually([&] { return waiting->load() || over.load(); }) && waiting->load();
    const auto log = files / "ip.log";
    EXPECT_EQ(testing::run_tool({"ip", "addr", "add", "10.83.0.2/32", "dev", "lo"}, log), 0);
    batch.join();
    EXPECT_EQ(testing::run_tool({"ip", "addr", "del", "10.83.0.2/32", "dev", "lo"}, log), 0);
    EXPECT_TRUE(waited) << (failed ? failed->failure.text() : "no failure");
    EXPECT_FALSE(failed) << failed->failure.text();
    EXPECT_EQ(testing::read_file(files / "a.jar"), body);
}

}  // namespace
}  // namespace wrenfold::net
