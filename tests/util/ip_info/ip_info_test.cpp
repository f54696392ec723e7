/*
 * Tests the IP country lookup together with the cell that keeps its result. A lookup asks the
 * server, reads the record and stores it; later callers get the stored object, and callers that
 * arrive meanwhile wait for the running lookup. A failure is not stored, so the next caller asks
 * again. The first test uses the global IP_INFO, while the concurrent ones bring their own cell
 * and so start empty whatever ran before.
 */
#include "util/ip_info/ip_info.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "config/origins.hpp"
#include "support/http/environment.hpp"
#include "support/http/run.hpp"
#include "support/http/scripted_server.hpp"
#include "support/log_capture.hpp"
#include "util/http/api_error.hpp"

namespace wrenfold::util::ip_info {
namespace {

using testing::http::NetworkReset;
using testing::http::Reply;
using testing::http::run;
using testing::http::ScriptedServer;

// Has more keys than the record keeps. The extra ones must be ignored, not rejected.
constexpr std::string_view kAnswer =
    R"({"ip":"203.0.113.7","hostname":"h.example","city":"Riga","region":"Riga","country":"LV","loc":"1,2"})";

class IpInfoLookup : public ::testing::Test {
  protected:
    // The server is a fixture member and therefore already exists at this point.
    void SetUp() override { config::origins::replace("ip_info", server.origin()); }
    void TearDown() override { config::origins::reset(); }

    NetworkReset network;
    ScriptedServer server;
};

struct Outcome {
    // Kept as a shared pointer so that tests can compare identity, not just content. Null means
    // that the lookup failed and error holds the text.
    std::shared_ptr<const IpInfo> info;
    std::string error;
};

// Two lookups started together on one io_context.
std::pair<Outcome, Outcome> two_callers(IpInfoCell& cell) {
    // Only this thread runs the context, so the handlers never overlap and the counter needs no
    // lock.
    boost::asio::io_context io;
    std::pair<Outcome, Outcome> out;
    int done = 0;
    // Neither lookup starts here: both are queued until the context runs, so the first cannot
    // finish before the second exists.
    for (Outcome* o : {&out.first, &out.second})
        boost::asio::co_spawn(io, ip_info(cell),
                              [o, &done](std::exception_ptr e, std::shared_ptr<const IpInfo> v) {
                                  ++done;
                                  if (!e) {
                                      o->info = std::move(v);
                                      return;
                                  }
                                  try {
                                      std::rethrow_exception(e);
                                  } catch (const std::exception& x) {
                                      o->error = x.what();
                                  }
                              });
    // Returns as soon as both have ended. The guard turns a lookup that never finishes into a
    // failed count of 2 instead of a hang.
    io.run_for(testing::http::kHangGuard);
    EXPECT_EQ(done, 2);
    return out;
}

TEST_F(IpInfoLookup, FailuresAreRetriedAndSuccessIsKept) {
    // Replies are used in order: a server error, a record without a country, then a full one.
    server.route("/json", {Reply::status(503, "busy"), Reply::json(R"({"ip":"203.0.113.7","city":"Riga"})"),
                           Reply::json(std::string(kAnswer))});
    testing::LogCapture logs;

    for (int failed = 1; failed <= 2; ++failed) {
        try {
            run(ip_info());
            ADD_FAILURE() << "lookup " << failed << " succeeded";
        } catch (const http::ApiError& e) {
            EXPECT_NE(std::string_view(e.what()).find("IP info"), std::string_view::npos) << e.what();
            if (failed == 2) {
                // The second failure comes from reading the record, so its text must name the
                // missing key.
                EXPECT_NE(std::string_view(e.what()).find("country"), std::string_view::npos) << e.what();
            }
        }
        // A failure must leave the cell empty, or the next call would not ask again.
        EXPECT_EQ(IP_INFO.get(), nullptr);
        // Each failed lookup logs once: one line after the first, two after the second.
        EXPECT_EQ(logs.matching("Failed to look up the IP country: ").size(),
                  static_cast<std::size_t>(failed));
    }

    const auto info = run(ip_info());
    EXPECT_EQ(*info, (IpInfo{"203.0.113.7", "LV"}));
    ASSERT_NE(IP_INFO.get(), nullptr);
    // Compares pointers, so it shows that the stored object came back and not an equal copy.
    EXPECT_EQ(run(ip_info()), info);
    const auto requests = server.requests("/json");
    // Four calls but three requests: the last was answered from the cell, and the 503 was not
    // retried within its own lookup.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/json");
}

TEST_F(IpInfoLookup, ConcurrentCallersShareOneLookup) {
    // The delay keeps the first lookup in flight while the second caller arrives.
    server.route("/json", Reply::json(std::string(kAnswer)).after(std::chrono::milliseconds(200)));
    IpInfoCell cell;
    const auto [a, b] = two_callers(cell);
    ASSERT_TRUE(a.info && b.info) << a.error << b.error;
    EXPECT_EQ(a.info, b.info);
    EXPECT_EQ(server.requests("/json").size(), 1u);
}

TEST_F(IpInfoLookup, AWaiterAfterAFailedLookupMakesItsOwn) {
    // The first reply fails late, when the other caller is already waiting on it.
    server.route("/json", {Reply::status(500).after(std::chrono::milliseconds(200)),
                           Reply::json(std::string(kAnswer))});
    IpInfoCell cell;
    const auto [a, b] = two_callers(cell);
    // One caller got the failure of its own lookup, the other then looked up again.
    EXPECT_EQ(!a.info + !b.info, 1) << a.error << b.error;
    // The waiter does not inherit the failure; it sends a request of its own, which gets the
    // second reply.
    EXPECT_EQ(server.requests("/json").size(), 2u);
    ASSERT_NE(cell.get(), nullptr);
    // get() gives a pointer to the stored shared pointer, hence the two dereferences.
    EXPECT_EQ((*cell.get())->country, "LV");
}

TEST(IpInfoRecord, RequiredKeysAndDuplicates) {
    EXPECT_EQ(json::from_text<IpInfo>(std::string(kAnswer)), (IpInfo{"203.0.113.7", "LV"}));
    // Both keys are required, and neither a repeated key nor a null is accepted.
    for (const char* bad : {R"({"ip":"1.2.3.4"})", R"({"country":"LV"})",
                            R"({"ip":"1","country":"LV","ip":"2"})", R"({"ip":null,"country":"LV"})"})
        EXPECT_THROW(json::from_text<IpInfo>(bad), json::Error) << bad;
}

}  // namespace
}  // namespace wrenfold::util::ip_info
