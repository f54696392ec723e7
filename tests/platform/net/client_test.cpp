// The transfer layer under the shared client: streamed bodies, cancellation,
// redirects and connection reuse.
#include "platform/net/client.hpp"
#include "platform/net/download.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/eventually.hpp"
#include "support/http/environment.hpp"
#include "support/http/run.hpp"
#include "support/http/scripted_server.hpp"

namespace wrenfold::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::http::Reply;
using testing::http::run;
using testing::http::ScriptedServer;

class HttpClientTest : public ::testing::Test {
  protected:
    testing::http::DirectEnv env_;
    Client client_;
    ScriptedServer server_;

    Request get(std::string_view target) const {
        Request r;
        r.url = server_.url(target);
        return r;
    }
};

awaitable<std::vector<std::size_t>> read_slowly(Client client, Request request) {
    StreamedResponse response = co_await client.open(std::move(request));
    std::vector<std::size_t> pieces;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // A slow consumer: the transfer must wait for it rather than buffer everything.
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::use_awaitable);
        const std::string piece = co_await response.body.next();
        if (piece.empty()) co_return pieces;
        for (char c : piece)
            if (c != 'x') throw std::runtime_error("corrupt body");
        pieces.push_back(piece.size());
    }
}

TEST_F(HttpClientTest, StreamedBodyIsReadInBoundedPieces) {
    constexpr std::size_t size = 8 << 20;
    server_.route("/big", Reply::status(200, std::string(size, 'x')).header("X-Kind", "blob"));
    const auto pieces = run(read_slowly(client_, get("/big")));
    std::size_t total = 0;
    for (const auto p : pieces) {
        total += p;
        EXPECT_LE(p, std::size_t(2) << 20);
    }
    EXPECT_EQ(total, size);
    EXPECT_GT(pieces.size(), 4u);
}

// A large whole body lands in its buffer ahead of which pages are taken in
// steps: every byte in its place, also past the steps' edges.
TEST_F(HttpClientTest, LargeWholeBodyArrivesIntact) {
    std::string body((9 << 20) + 4097, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 3);
    server_.route("/big", Reply::status(200, body));
    const Response response = run(client_.send(get("/big")));
    ASSERT_EQ(response.body.size(), body.size());
    EXPECT_TRUE(response.body == body);
    auto streamed = [&]() -> awaitable<std::string> {
        StreamedResponse r = co_await client_.open(get("/big"));
        co_return co_await r.body.read_all();
    };
    const std::string read = run(streamed());
    ASSERT_EQ(read.size(), body.size());
    EXPECT_TRUE(read == body);
}

// The whole-body buffer is sized from Content-Length, which the server may
// get wrong: a body shorter than announced is a read failure, not a short
// body, also when the announcement is past what is reserved ahead; a longer
// body is cut at the announced length.
TEST_F(HttpClientTest, WholeBodyHoldsToContentLengthWhenItLies) {
    const std::string body((3 << 20) + 5, 'y');
    server_.route("/more", Reply::status(200, body)
                               .header("Content-Length", std::to_string(body.size() + 100))
                               .reset_after(body.size()));
    server_.route("/huge", Reply::status(200, body)
                               .header("Content-Length", std::to_string(std::uint64_t{1} << 40))
                               .reset_after(body.size()));
    for (const char* target : {"/more", "/huge"}) {
        try {
            run(client_.send(get(target)));
            ADD_FAILURE() << target << ": a short body was taken as whole";
        } catch (const Error& e) {
            EXPECT_EQ(e.phase(), Error::Phase::Read) << target;
        }
    }
    server_.route("/less", Reply::status(200, body + "trailing").header("Content-Length", std::to_string(body.size())));
    const Response cut = run(client_.send(get("/less")));
    EXPECT_TRUE(cut.body == body) << cut.body.size();
}

// A body read whole stops at its limit, whether it grows past it without
// end or is announced past it; a body of exactly the limit is whole. The server sees the client leave an endless body.
TEST_F(HttpClientTest, WholeReadsStopAtTheirLimit) {
    constexpr std::uint64_t limit = 300000;
    const std::string exact(limit, 'e');
    server_.route("/endless", Reply::text("x").endless());
    server_.route("/announced", Reply::text(exact + "+").reset_after(10));
    server_.route("/exact", Reply::text(exact));
    const std::string shown = "the answer of " + server_.url("/");
    const struct {
        const char* target;
        std::uint64_t limit;
        std::string error;
    } cases[] = {
        {"/endless", kDefaultBodyLimit, "endless is larger than 33.6 MB"},
        {"/endless", limit, "endless is larger than 300.0 kB"},
        {"/announced", limit, "announced is larger than 300.0 kB"},
        {"/exact", limit, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Request request = get(c.target);
        request.body_limit = c.limit;
        try {
            const Response r = run(client_.send(std::move(request)));
            EXPECT_EQ(c.error, "");
            EXPECT_TRUE(r.body == exact);
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), shown + c.error);
            EXPECT_EQ(e.phase(), Error::Phase::Read);
            EXPECT_EQ(e.status(), 200);
        }
    }
    auto streamed = [&](std::uint64_t most) -> awaitable<std::string> {
        StreamedResponse r = co_await client_.open(get("/endless"));
        co_return co_await r.body.read_all(most);
    };
    try {
        run(streamed(limit));
        ADD_FAILURE() << "an endless stream was read whole";
    } catch (const Error& e) {
        EXPECT_EQ(e.what(), shown + "endless is larger than 300.0 kB");
    }
    for (int i = 0; i < 600 && server_.hangups() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server_.hangups(), 3u);
}

TEST_F(HttpClientTest, StreamedResponseCarriesHeadAndLength) {
    server_.route("/s", Reply::text("hello").header("Set-Cookie", "a=1").header("Set-Cookie", "b=2"));
    auto open = [&]() -> awaitable<std::pair<StreamedResponse, std::string>> {
        StreamedResponse r = co_await client_.open(get("/s"));
        std::string body = co_await r.body.read_all();
        co_return std::pair{std::move(r), std::move(body)};
    };
    auto [response, body] = run(open());
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_length(), 5u);
    EXPECT_EQ(response.headers.get_all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
    EXPECT_EQ(body, "hello");
}

awaitable<bool> abandoned_after(Client client, Request request, std::chrono::milliseconds wait) {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, wait);
    auto [order, error, response, ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, client.send(std::move(request)), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return order[0] == 1 && error != nullptr;
}

TEST_F(HttpClientTest, AbandoningTheAwaitingTaskStopsTheTransfer) {
    server_.route("/stall", Reply::status(200, std::string(1000, 'x')).stall_after(10));
    EXPECT_TRUE(run(abandoned_after(client_, get("/stall"), 200ms)));
    // The server sees the connection go once the transfer is removed.
    for (int i = 0; i < 600 && server_.hangups() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server_.hangups(), 1u);
}

TEST_F(HttpClientTest, FailureBeforeTheHeadIsSendAndAfterItRead) {
    server_.route("/reset", Reply::reset());
    server_.route("/cut", Reply::status(200, std::string(100, 'x')).reset_after(10));
    server_.route("/slow", Reply::status(200, std::string(10, 'x')).slowly(3, 10ms));
    try {
        run(client_.send(get("/reset")));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.phase(), Error::Phase::Send);
    }
    try {
        run(client_.send(get("/cut")));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.phase(), Error::Phase::Read);
        EXPECT_EQ(e.status(), 200);
    }
    EXPECT_EQ(run(client_.send(get("/slow"))).body, std::string(10, 'x'));
}

awaitable<std::string> read_streamed(Client client, Request request) {
    StreamedResponse response = co_await client.open(std::move(request));
    co_return co_await response.body.read_all();
}

// What each way of failing is to the page: a connection that could not be
// made is refused; one that broke off before or in the middle of the answer,
// reset or closed short of its length, is broken, read whole or streamed.
TEST_F(HttpClientTest, AConnectionThatBrokeOffIsBrokenNotRefused) {
    server_.route("/reset", Reply::reset());
    server_.route("/cut", Reply::status(200, std::string(100, 'x')).reset_after(10));
    server_.route("/short", Reply::status(200, std::string(10, 'x')).header("Content-Length", "100"));
    std::string closed;
    {
        ScriptedServer gone;
        closed = gone.url("/x");
    }
    const struct {
        const char* name;
        std::string url;
        ErrorKind kind;
    } cases[] = {
        {"a closed port", closed, ErrorKind::Refused},
        {"a reset before the head", server_.url("/reset"), ErrorKind::Broken},
        {"a reset in the body", server_.url("/cut"), ErrorKind::Broken},
        {"a body closed short of its length", server_.url("/short"), ErrorKind::Broken},
    };
    for (const auto& c : cases) {
        for (const bool whole : {true, false}) {
            Request request;
            request.url = c.url;
            request.headers.push_back({"Connection", "close"});
            try {
                if (whole)
                    run(client_.send(std::move(request)));
                else
                    run(read_streamed(client_, std::move(request)));
                ADD_FAILURE() << c.name << ": answered";
            } catch (const Error& e) {
                EXPECT_EQ(e.error_kind(), c.kind) << c.name << (whole ? ", whole: " : ", streamed: ") << e.what();
                EXPECT_TRUE(e.error_class().host.empty()) << c.name;
            }
        }
    }
}

// A server that sends one byte and then nothing, or never even its head,
// meets the client's low-speed floor however its answer is read: the error
// says the server is too slow, in the phase the transfer was in. Errors of
// other causes are not taken for it.
TEST_F(HttpClientTest, TransfersUnderTheLowSpeedFloorEndAsTooSlow) {
    const Client quick = ClientBuilder().low_speed(LowSpeed{1000, 1s}).build();
    server_.route("/trickle", Reply::text(std::string(1000, 'x')).stall_after(1));
    // Held until the server goes at the end of the test.
    server_.route("/no-head", Reply::text("late").after(std::chrono::hours(1)));
    const struct {
        const char* name;
        const char* target;
        bool whole;
        Error::Phase phase;
    } cases[] = {
        {"whole body", "/trickle", true, Error::Phase::Read},
        {"streamed body", "/trickle", false, Error::Phase::Read},
        {"whole, no head", "/no-head", true, Error::Phase::Send},
        {"streamed, no head", "/no-head", false, Error::Phase::Send},
    };
    for (const auto& c : cases) {
        try {
            if (c.whole)
                run(quick.send(get(c.target)));
            else
                run(read_streamed(quick, get(c.target)));
            ADD_FAILURE() << c.name << ": the transfer ended well";
        } catch (const Error& e) {
            EXPECT_TRUE(e.too_slow()) << c.name << ": " << e.what();
            EXPECT_EQ(e.phase(), c.phase) << c.name;
            EXPECT_EQ(std::string(e.what()), "the server is too slow: less than 1000 bytes a second for 1 s")
                << c.name;
            if (c.phase == Error::Phase::Read) {
                EXPECT_EQ(e.status(), 200) << c.name;
            }
        }
    }
    EXPECT_EQ(server_.stalls(), 2u);

    server_.route("/cut", Reply::status(200, std::string(100, 'x')).reset_after(10));
    try {
        run(quick.send(get("/cut")));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_FALSE(e.too_slow()) << e.what();
    }
}

// A body sink that keeps what came.
class KeptBody : public DownloadSink {
  public:
    void head(std::uint16_t status, const Headers&) override { status_ = status; }
    void body(std::string_view piece) override { body_ += piece; }
    void end() override { ended_ = true; }
    bool whole(std::string_view expected) const { return status_ == 200 && ended_ && body_ == expected; }
    const std::string& text() const { return body_; }

  private:
    std::uint16_t status_ = 0;
    std::string body_;
    bool ended_ = false;
};

// The body as a download's sink took it on the transfer thread.
awaitable<std::string> sunk(Client client, Request request, std::optional<std::chrono::nanoseconds> silence) {
    auto sink = std::make_shared<KeptBody>();
    co_await download(std::move(client), std::move(request), sink, silence);
    co_return sink->text();
}

awaitable<std::string> streamed(Client client, Request request) {
    StreamedResponse response = co_await client.open(std::move(request));
    co_return co_await response.body.read_all();
}

// The transfer thread keeps a request's head limit and its body's silence
// limit (or a download's): a late head ends in the send phase, a body that goes
// quiet in the read phase, both as timed out and not as too slow. A body
// that keeps coming, or a head in time, is not cut.
TEST_F(HttpClientTest, LateHeadsAndSilentBodiesEndAsTimedOut) {
    server_.route("/no-head", Reply::text("late").after(std::chrono::hours(1)));
    server_.route("/quiet", Reply::text(std::string(1000, 'x')).stall_after(10));
    server_.route("/slow", Reply::text(std::string(12, 'x')).slowly(3, 20ms));
    enum class Read { Whole, Streamed, Sunk };
    const struct {
        const char* name;
        const char* target;
        Read read;
        bool head_limit;
        bool silence;
        Error::Phase phase;
        // The limit that ended it, as the answer names it: the one given, not more.
        const char* says;
    } cases[] = {
        {"whole, no head", "/no-head", Read::Whole, true, false, Error::Phase::Send, "the server did not answer in time"},
        {"streamed, no head", "/no-head", Read::Streamed, true, false, Error::Phase::Send, "the server did not answer in time"},
        {"through a sink, silent body", "/quiet", Read::Sunk, false, false, Error::Phase::Read, "the server sent nothing for 200ms"},
        {"whole, silent body", "/quiet", Read::Whole, true, true, Error::Phase::Read, "the server sent nothing for 200ms"},
        {"streamed, silent body", "/quiet", Read::Streamed, true, true, Error::Phase::Read, "the server sent nothing for 200ms"},
    };
    for (const auto& c : cases) {
        Request request = get(c.target);
        if (c.head_limit) request.head_within = 200ms;
        if (c.silence) request.silence = 200ms;
        try {
            if (c.read == Read::Whole)
                run(client_.send(std::move(request)));
            else if (c.read == Read::Streamed)
                run(streamed(client_, std::move(request)));
            else
                run(sunk(client_, std::move(request), 200ms));
            ADD_FAILURE() << c.name << ": the transfer ended well";
        } catch (const Error& e) {
            EXPECT_TRUE(e.timed_out()) << c.name << ": " << e.what();
            EXPECT_FALSE(e.too_slow()) << c.name;
            EXPECT_EQ(e.phase(), c.phase) << c.name;
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // A body that takes longer in all than either limit, but is never silent for long.
    for (const Read read : {Read::Whole, Read::Streamed, Read::Sunk}) {
        Request in_time = get("/slow");
        in_time.head_within = 50ms;
        in_time.silence = 5s;
        const auto body = read == Read::Whole      ? run(client_.send(std::move(in_time))).body
                          : read == Read::Streamed ? run(streamed(client_, std::move(in_time)))
                                                   : run(sunk(client_, std::move(in_time), 5s));
        EXPECT_EQ(body, std::string(12, 'x'));
    }
}

// A list's head limit counts for each file from the moment its transfer
// starts, not from when the list was made: a list that takes several times
// the limit in all, one file at a time, comes whole.
TEST_F(HttpClientTest, AListsHeadLimitCountsFromEachTransfersStart) {
    server_.route("/file", Reply::text("body").after(150ms));
    std::vector<std::shared_ptr<KeptBody>> sinks;
    std::vector<DownloadJob> jobs;
    std::vector<std::exception_ptr> failures(12);
    for (std::size_t i = 0; i < failures.size(); ++i) {
        Request request = get("/file");
        request.head_within = 1s;
        sinks.push_back(std::make_shared<KeptBody>());
        jobs.push_back({std::move(request), sinks.back(), 1s, [&failures, i](std::exception_ptr e) {
                            failures[i] = e;
                            return false;
                        }});
    }
    run(download_all(client_, std::move(jobs), 1));
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (failures[i]) {
            try {
                std::rethrow_exception(failures[i]);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "file " << i << ": " << e.what();
            }
        }
        EXPECT_TRUE(sinks[i]->whole("body")) << "file " << i;
    }
}

// A lazy list makes each job only as a slot frees, on whichever transfer
// thread takes it, and lets it go at its end: never more than `parallel`
// made and not ended. A make that throws fails that job alone.
TEST_F(HttpClientTest, AListMakesEachJobAsASlotFrees) {
    server_.route("/file", Reply::text("body"));
    constexpr std::size_t kJobs = 64, kParallel = 4;
    struct Count {
        std::mutex m;
        std::size_t alive = 0, most = 0;
        std::vector<int> made = std::vector<int>(kJobs, 0);
        std::vector<bool> whole = std::vector<bool>(kJobs, false);
        std::vector<bool> unmade = std::vector<bool>(kJobs, false);
    } count;
    // Counted from its making to its release.
    class Counted : public DownloadSink {
      public:
        Counted(Count& c, std::size_t i) : c_(c), i_(i) {
            std::lock_guard g(c_.m);
            c_.most = std::max(c_.most, ++c_.alive);
        }
        ~Counted() override {
            std::lock_guard g(c_.m);
            --c_.alive;
        }
        void head(std::uint16_t, const Headers&) override {}
        void body(std::string_view piece) override { body_ += piece; }
        void end() override {
            std::lock_guard g(c_.m);
            c_.whole[i_] = body_ == "body";
        }

      private:
        Count& c_;
        std::size_t i_;
        std::string body_;
    };
    const auto throws = [](std::size_t i) { return i % 7 == 3; };
    DownloadList list{kJobs, [&](std::size_t i) {
                          {
                              std::lock_guard g(count.m);
                              ++count.made[i];
                          }
                          if (throws(i)) throw std::runtime_error("no such job");
                          return DownloadJob{get("/file"), std::make_shared<Counted>(count, i), std::nullopt,
                                             [](std::exception_ptr) { return false; }};
                      }};
    list.failed_to_make = [&](std::size_t i, std::exception_ptr) {
        std::lock_guard g(count.m);
        count.unmade[i] = true;
    };
    run(download_all(client_, std::move(list), kParallel));
    EXPECT_LE(count.most, kParallel);
    EXPECT_EQ(count.alive, 0u);
    for (std::size_t i = 0; i < kJobs; ++i) {
        EXPECT_EQ(count.made[i], 1) << "job " << i;
        EXPECT_EQ(count.unmade[i], throws(i)) << "job " << i;
        EXPECT_EQ(count.whole[i], !throws(i)) << "job " << i;
    }
    // Without a report, the list's answer is the failure.
    DownloadList unreported{3, [&](std::size_t i) {
                                if (i == 1) throw std::runtime_error("no such job");
                                return DownloadJob{get("/file"), std::make_shared<KeptBody>(), std::nullopt, nullptr};
                            }};
    EXPECT_THROW(run(download_all(client_, std::move(unreported), 1)), std::runtime_error);
}

// A cancelled list lets its jobs go before its caller hears of the end:
// the caller may then take away what a job held (a part file, its folder).
// A job may be held by its transfer or by the pause before another attempt.
struct CancelledJob {
    const char* name;
    bool paused;  // cancelled while it waits out the pause before its next attempt
};

void PrintTo(const CancelledJob& c, std::ostream* os) { *os << c.name; }

class CancelledListTest : public HttpClientTest, public ::testing::WithParamInterface<CancelledJob> {};

INSTANTIATE_TEST_SUITE_P(Jobs, CancelledListTest,
                         ::testing::Values(CancelledJob{"transferring", false}, CancelledJob{"pausedBeforeARetry", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(CancelledListTest, ACancelledListLetsItsJobsGoBeforeItsCallerHears) {
    const bool paused = GetParam().paused;
    if (paused)
        server_.route("/held", Reply::reset());
    else
        server_.route("/held", Reply::status(200, std::string(1000, 'x')).stall_after(10));
    asio::io_context io;
    auto keep = asio::make_work_guard(io);
    std::thread caller([&] { io.run(); });
    // held: the transfer is under way, or the job waits to be tried again.
    std::atomic<bool> held{false}, told{false};
    std::promise<bool> told_when_let_go;
    // Let go on the transfer thread; what the caller's thread had run by
    // then shows once it has run a marker posted now.
    class Held : public DownloadSink {
      public:
        Held(asio::io_context& io, std::atomic<bool>& flowing, std::atomic<bool>& told, std::promise<bool>& seen)
            : io_(io), flowing_(flowing), told_(told), seen_(seen) {}
        ~Held() override {
            std::promise<bool> marker;
            asio::post(io_, [&] { marker.set_value(told_.load()); });
            seen_.set_value(marker.get_future().get());
        }
        void head(std::uint16_t, const Headers&) override {}
        void body(std::string_view) override { flowing_ = true; }
        void end() override {}
        std::chrono::nanoseconds pause_before_retry() const override { return std::chrono::hours(1); }

      private:
        asio::io_context& io_;
        std::atomic<bool>& flowing_;
        std::atomic<bool>& told_;
        std::promise<bool>& seen_;
    };
    DownloadList list{1, [&](std::size_t) {
                          return DownloadJob{get("/held"), std::make_shared<Held>(io, held, told, told_when_let_go),
                                             std::nullopt, [&, paused](std::exception_ptr e) {
                                                 // Asked again only once: the pause then holds the job.
                                                 if (!paused || !e || held.exchange(true)) return false;
                                                 return true;
                                             }};
                      }};
    asio::cancellation_signal cancel;
    std::exception_ptr answer;
    asio::co_spawn(io, download_all(client_, std::move(list), 1),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       answer = e;
                       told = true;
                   }));
    ASSERT_TRUE(testing::eventually([&] { return held.load(); }));
    asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    auto let_go = told_when_let_go.get_future();
    const bool late = let_go.get();
    ASSERT_TRUE(testing::eventually([&] { return told.load(); }));
    keep.reset();
    caller.join();
    EXPECT_FALSE(late) << "the job was let go after its caller heard the list end";
    EXPECT_TRUE(answer);
    if (paused) {
        EXPECT_EQ(server_.requests("/held").size(), 1u) << "the pause was not waited out";
    }
}

TEST_F(HttpClientTest, ConnectionsAreReused) {
    server_.route("/a", Reply::text("a"));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run(client_.send(get("/a"))).body, "a");
    EXPECT_EQ(server_.connections(), 1u);
}

TEST_F(HttpClientTest, RequestsTheLibraryCannotSendAreRefusedBeforeSending) {
    const auto refused = [&](Request r) {
        try {
            run(client_.send(std::move(r)));
        } catch (const Error& e) {
            return e.phase() == Error::Phase::Send;
        }
        return false;
    };
    Request injected = get("/a");
    injected.headers.push_back({"X-Evil", "a\r\nHost: elsewhere"});
    Request bad_name = get("/a");
    bad_name.headers.push_back({"Bad Name", "v"});
    Request bad_method = get("/a");
    bad_method.method = "GE T";
    Request ftp;
    ftp.url = "ftp://127.0.0.1/file";
    for (auto* r : {&injected, &bad_name, &bad_method, &ftp}) EXPECT_TRUE(refused(*r)) << r->url;
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, RedirectsRewriteTheMethodAndGuardCredentials) {
    ScriptedServer elsewhere;
    elsewhere.route("/land", Reply::text("landed"));
    server_.route("/land", Reply::text("home"));
    server_.route("/303", Reply::redirect(303, "/land"));
    server_.route("/307", Reply::redirect(307, "/land"));
    server_.route("/302", Reply::redirect(302, "land"));
    server_.route("/away", Reply::redirect(302, elsewhere.url("/land")));
    server_.route("/ftp", Reply::redirect(302, "ftp://127.0.0.1/x"));
    server_.route("/loop", Reply::redirect(302, "/loop"));
    int hops = 0;
    server_.handle("/chain", [&](const testing::http::CapturedRequest&) {
        return ++hops <= 10 ? Reply::redirect(302, "/chain") : Reply::text("end");
    });

    const auto post = [&](std::string_view target) {
        Request r = get(target);
        r.method = "POST";
        r.body = std::string("payload");
        r.headers = {{"Content-Type", "text/plain"},
                     {"Authorization", "Bearer tok"},
                     {"X-Api-Key", "key", true},
                     {"X-Plain", "p"}};
        return r;
    };
    EXPECT_EQ(run(client_.send(post("/303"))).body, "home");
    EXPECT_EQ(run(client_.send(post("/307"))).body, "home");
    EXPECT_EQ(run(client_.send(post("/302"))).body, "home");
    const Response away = run(client_.send(post("/away")));
    EXPECT_EQ(away.body, "landed");
    EXPECT_EQ(away.url, elsewhere.url("/land"));
    EXPECT_EQ(run(client_.send(get("/chain"))).body, "end");
    for (const char* target : {"/ftp", "/loop"})
        EXPECT_THROW(run(client_.send(get(target))), Error) << target;

    const auto landed = server_.requests("/land");
    ASSERT_EQ(landed.size(), 3u);
    EXPECT_EQ(landed[0].method, "GET");  // 303
    EXPECT_EQ(landed[0].body, "");
    EXPECT_FALSE(landed[0].header("Content-Type"));
    EXPECT_EQ(landed[1].method, "POST");  // 307 keeps method and body
    EXPECT_EQ(landed[1].body, "payload");
    EXPECT_EQ(landed[2].method, "GET");  // 302 POST
    for (const auto& r : landed) {       // same origin: credentials stay
        EXPECT_EQ(r.header("Authorization"), "Bearer tok");
        EXPECT_EQ(r.header("X-Api-Key"), "key");
    }
    const auto moved = elsewhere.requests("/land");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_FALSE(moved[0].header("Authorization"));
    EXPECT_FALSE(moved[0].header("X-Api-Key"));
    EXPECT_EQ(moved[0].header("X-Plain"), "p");
    EXPECT_EQ(server_.requests("/loop").size(), 11u);

    const Client manual = ClientBuilder().redirect(RedirectPolicy::None).build();
    const Response raw = run(manual.send(get("/303")));
    EXPECT_EQ(raw.status, 303);
    EXPECT_EQ(raw.headers.get("location"), "/land");
}

TEST_F(HttpClientTest, AStreamedRedirectIsFollowedWithoutReadingItsBody) {
    // The redirect's body sends a byte and then nothing: reading it would
    // hold the request until the low-speed floor gives up.
    Reply moved = Reply::redirect(302, "/land");
    moved.body = std::string(1000, 'x');
    server_.route("/moved", std::move(moved).stall_after(1));
    server_.route("/land", Reply::text("landed"));
    Request request = get("/moved");
    request.head_within = 60s;
    const auto body = run([](Client client, Request r) -> awaitable<std::string> {
        StreamedResponse response = co_await client.open(std::move(r));
        co_return co_await response.body.read_all();
    }(client_, std::move(request)));
    EXPECT_EQ(body, "landed");
    // Its connection was closed rather than kept.
    EXPECT_TRUE(testing::eventually([&] { return server_.hangups() == 1; }));
}

}  // namespace
}  // namespace wrenfold::net
