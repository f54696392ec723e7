// The transfer thread outlives every runtime: a transfer that ends after its
// runtime was stopped must not touch the destroyed io_context (the sanitizer
// build reports it when it does).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/net/client.hpp"
#include "platform/net/engine.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/http/environment.hpp"
#include "support/http/run.hpp"
#include "support/http/scripted_server.hpp"

namespace wrenfold::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::http::CapturedRequest;
using testing::http::Reply;
using testing::http::ScriptedServer;

TEST(NetEngineShutdown, ATransferThatEndsAfterItsRuntimeStoppedIsDropped) {
    testing::http::DirectEnv env;
    ScriptedServer server;
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    server.handle("/hang", [&arrived, &first, released](const CapturedRequest&) {
        if (first.exchange(false)) {
            arrived.set_value();
            released.wait();
        }
        return Reply::text("late");
    });

    runtime::start();
    const Client client;
    Request request;
    request.url = server.url("/hang");
    bool resumed = false;
    // Not a runtime task: stopping the runtime does not cancel it, as with a
    // task that ignores its cancellation past the grace.
    asio::co_spawn(
        runtime::executor(),
        [client, request, &resumed]() -> awaitable<void> {
            (void)co_await client.send(request);
            resumed = true;
        },
        asio::detached);
    arrived.get_future().wait();
    const std::uint64_t dropped = detail::completions_dropped();
    runtime::stop(0ms);

    release.set_value();
    EXPECT_TRUE(testing::eventually([&] { return detail::completions_dropped() == dropped + 1; }));
    EXPECT_FALSE(resumed);

    // The transfer thread serves the next runtime as before.
    const Response answer = testing::http::run(client.send(request));
    EXPECT_EQ(answer.body, "late");
    runtime::stop();
}

}  // namespace
}  // namespace wrenfold::net
