#include "platform/download/batch.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/net/error.hpp"
#include "support/http/environment.hpp"
#include "support/http/refusing_port.hpp"
#include "support/http/run.hpp"
#include "support/http/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Link = BatchStatus::Link;
using testing::http::RefusingPort;
using testing::http::Reply;
using testing::http::ScriptedServer;

template <class E>
std::exception_ptr thrown(E e) {
    return std::make_exception_ptr(std::move(e));
}

net::Error transfer_error(int code, ErrorKind kind, net::Error::Phase phase = net::Error::Phase::Send) {
    return net::Error(phase, "libcurl's text", code, 0, ErrorClass{kind, 0});
}

TEST(RetryRule, EachFailureIsTriedAgainOrNotAsItsCauseSays) {
    using Phase = net::Error::Phase;
    const struct {
        const char* name;
        std::exception_ptr failure;
        Cause cause;
        bool again;
        bool waits_for_route = false;
    } cases[] = {
        {"refused", thrown(transfer_error(CURLE_COULDNT_CONNECT, ErrorKind::Refused)), Cause::Connect, true},
        {"no route to the host", thrown(transfer_error(CURLE_COULDNT_CONNECT, ErrorKind::Offline)),
         Cause::Connect, true, true},
        {"connect time-out", thrown(transfer_error(CURLE_OPERATION_TIMEDOUT, ErrorKind::Timeout)),
         Cause::Connect, true},
        {"unknown name", thrown(transfer_error(CURLE_COULDNT_RESOLVE_HOST, ErrorKind::Unresolved)),
         Cause::Lookup, false},
        {"name without a route", thrown(transfer_error(CURLE_COULDNT_RESOLVE_HOST, ErrorKind::Offline)),
         Cause::Lookup, true, true},
        {"lookup out of time", thrown(net::Error::lookup_out_of_time("files.test")), Cause::Lookup, false},
        {"resolver's own time-out",
         thrown(transfer_error(CURLE_OPERATION_TIMEDOUT, ErrorKind::LookupTimeout)), Cause::Lookup, false},
        {"no head in time", thrown(net::Error::out_of_time(Phase::Send, "late")), Cause::Silent, true},
        {"silent body", thrown(net::Error::out_of_time(Phase::Read, "quiet", 200)), Cause::Silent, true},
        {"reset in the body", thrown(transfer_error(CURLE_RECV_ERROR, ErrorKind::Broken, Phase::Read)),
         Cause::Broken, true},
        {"nothing answered", thrown(transfer_error(CURLE_GOT_NOTHING, ErrorKind::Broken)), Cause::Broken,
         true},
        {"too slow", thrown(net::Error::slower_than(Phase::Read, 100, 10s, CURLE_OPERATION_TIMEDOUT)),
         Cause::TooSlow, true},
        {"TLS refused", thrown(transfer_error(CURLE_PEER_FAILED_VERIFICATION, ErrorKind::Refused)),
         Cause::Other, false},
        {"proxy sign-in refused", thrown(net::Error::proxy_refused(Phase::Send, "proxy.test", CURLE_OK)),
         Cause::Other, false},
        {"503", thrown(DownloadError(DownloadError::Kind::Status, "503", "u", 503)), Cause::Status, true},
        {"429", thrown(DownloadError(DownloadError::Kind::Status, "429", "u", 429)), Cause::Status, true},
        {"404", thrown(DownloadError(DownloadError::Kind::Status, "404", "u", 404)), Cause::Status, false},
        {"cut short", thrown(DownloadError(DownloadError::Kind::Incomplete, "short", "u")), Cause::Short,
         true},
        {"disk full", thrown(DownloadError(DownloadError::Kind::File, "full")), Cause::File, false},
        {"digest", thrown(ValidationError("has SHA-1 a, expected b")), Cause::Damaged, false},
        {"cancelled", thrown(boost::system::system_error(boost::asio::error::operation_aborted)),
         Cause::Cancelled, false},
        {"anything else", thrown(std::runtime_error("?")), Cause::Other, false},
    };
    for (const auto& c : cases) {
        const AttemptEnd end = judge_attempt(c.failure);
        EXPECT_EQ(end.cause, c.cause) << c.name;
        EXPECT_EQ(worth_another_attempt(end), c.again) << c.name;
        EXPECT_EQ(waits_for_route(end), c.waits_for_route) << c.name;
    }
}

class Batch : public ::testing::Test {
  protected:
    // One file from `url`, of `body`'s size, into dir/a.jar.
    BatchRun one_file(std::string url) {
        BatchRun run;
        run.size = 1;
        run.make = [this, url = std::move(url)](std::size_t) {
            BatchFile file;
            file.request.url = url;
            file.sink = [this] {
                DownloadOptions options;
                options.batch = true;
                options.validators.push_back(expect_size(kBody.size()));
                return std::make_unique<FileSink>(dir / "a.jar", std::move(options), "a.jar");
            };
            return file;
        };
        return run;
    }

    static inline const std::string kBody = std::string(5000, 'j');

    testing::http::DirectEnv env;
    net::Client client;
    ScriptedServer server;
    testing::TempDir dir{"batch"};
};

TEST_F(Batch, AConnectionThatCannotBeMadeIsTriedAgainAndTheLastFailureSaysHowOften) {
    server.route("/a.jar", Reply::text(kBody));
    const struct {
        const char* name;
        std::uint32_t answer_from;  // the attempt that finds the port answering (0: never)
        bool placed;
    } cases[] = {
        {"answers at the third attempt", 3, true},
        {"never answers", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "a.jar");
        RefusingPort port(server.address(), server.port());
        BatchRun run = one_file(port.url("/a.jar"));
        run.attempts = {.max = 4, .first_pause = 1ms, .max_pause = 1ms};
        // Told on the transfer thread before the pause: the port answers before that attempt is made.
        run.on_progress = [&port, from = c.answer_from](const BatchStatus& s) {
            if (from != 0 && s.link == Link::Retrying && s.attempt == from) port.answer();
        };
        const std::size_t before = server.requests("/a.jar").size();
        const auto failed = testing::http::run(run_batch(client, std::move(run)));
        EXPECT_EQ(!failed, c.placed) << (failed ? failed->failure.text() : "");
        EXPECT_EQ(server.requests("/a.jar").size() - before, c.placed ? 1u : 0u);
        if (c.placed) {
            EXPECT_EQ(testing::read_file(dir / "a.jar"), kBody);
            continue;
        }
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->failure.cause, Cause::Connect);
        EXPECT_EQ(failed->failure.error_class.kind, ErrorKind::Refused);
        EXPECT_EQ(failed->failure.attempts, 4u);
        const std::string text = failed->failure.text();
        EXPECT_NE(text.find("Failed to connect"), std::string::npos) << text;
        EXPECT_NE(text.find("; tried 4 times over "), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(dir / "a.jar"));
    }
}

TEST_F(Batch, TheNextAttemptWaitsOutItsPause) {
    server.route("/a.jar", {Reply::status(503), Reply::text(kBody)});
    BatchRun run = one_file(server.url("/a.jar"));
    run.attempts = {.max = 2, .first_pause = 300ms, .max_pause = 300ms};
    const auto failed = testing::http::run(run_batch(client, std::move(run)));
    ASSERT_FALSE(failed) << failed->failure.text();
    const auto requests = server.requests("/a.jar");
    ASSERT_EQ(requests.size(), 2u);
    // A lower bound only: however busy the machine, the pause is never shorter.
    EXPECT_GE(requests[1].received - requests[0].received, 300ms);
}

TEST_F(Batch, ACancelWhileAFileWaitsToBeTriedAgainEndsItThenAsCancelled) {
    server.route("/a.jar", Reply::status(503));
    BatchRun run = one_file(server.url("/a.jar"));
    // Far past the test's own limit: only the cancel can end the pause.
    run.attempts = {.max = 3, .first_pause = 1h, .max_pause = 1h};
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    run.cancelled = [cancelled] { return cancelled->load(); };
    run.on_progress = [cancelled](const BatchStatus& s) {
        if (s.link != Link::Retrying || cancelled->exchange(true)) return;
        net::wake_downloads();
    };
    const auto failed = testing::http::run(run_batch(client, std::move(run)));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->failure.cause, Cause::Cancelled);
    EXPECT_EQ(failed->failure.attempts, 1u);
    EXPECT_EQ(error_text(failed->error), "cancelled");
    EXPECT_EQ(classify(failed->error).kind, ErrorKind::Cancelled);
    EXPECT_EQ(server.requests("/a.jar").size(), 1u);
}

}  // namespace
}  // namespace wrenfold::download
