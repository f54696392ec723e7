/*
 * Runs ApiRequest against a scripted local server and checks both ends: what the server received,
 * and what the caller got back or caught. A test gives a route its replies, builds a request, sets
 * public fields such as retry, timeout and context, then moves the request into a terminal
 * operation (json, text, ignore and so on) and passes the result to run. Failures arrive as
 * ApiError, whose kind, message and stored payload are compared. Where retries are logged, their
 * records are counted against the requests seen.
 */
#include "util/http/api_request.hpp"

#include <gtest/gtest.h>

#include "support/http/environment.hpp"
#include "support/http/run.hpp"
#include "support/http/scripted_server.hpp"
#include "support/log_capture.hpp"
#include "platform/text.hpp"

namespace wrenfold::util::http {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::http::NetworkReset;
using testing::http::Reply;
using testing::http::run;
using testing::http::ScriptedServer;
using Kind = ApiError::Kind;

// Smallest decodable payload. The id is a required number, so a body with a string there fails to
// decode, which later tests rely on.
struct Item {
    std::int32_t id = 0;
    static constexpr std::string_view json_name = "Item";
    static constexpr auto json_fields() { return std::tuple{json::field<&Item::id>("id").required()}; }
};

// Returns a copy of the ApiError that f throws, so it can be inspected after the handler has
// ended. Other exceptions pass through, and an f that does not fail ends in a runtime_error, which
// fails the test.
template <class F>
ApiError failure_of(F&& f) {
    try {
        f();
    } catch (const ApiError& e) {
        return e;
    }
    throw std::runtime_error("expected an ApiError");
}

class ApiRequestTest : public ::testing::Test {
  protected:
    NetworkReset network_;
    ScriptedServer server_;
};

// One row of the retry table. Replies are served in order, and a script with a single reply serves
// it to each attempt, which is how one reset yields three failures.
struct RetryCase {
    const char* name;
    std::vector<Reply> script;
    std::uint32_t max_attempts;
    bool multipart;
    // Requests the server must have seen, not the limit: the 404 row allows 3 and has 1 here.
    std::size_t attempts;
    std::optional<Kind> error;  // none: the item is decoded
    std::optional<Kind> last;   // the failure inside RetriesExhausted
};

// The rows fix three rules. Transport, read and timeout failures are wrapped in RetriesExhausted
// once more than one attempt was made, while a lone attempt gives the bare error. A bad status on
// the last attempt comes back as Status, unwrapped, even after an earlier transport failure. A
// multipart request is sent once although its rows allow 2.
TEST_F(ApiRequestTest, RetryTable) {
    const std::string ok = R"({"id":7})";
    const RetryCase cases[] = {
        {"three transport failures", {Reply::reset()}, 3, false, 3, Kind::RetriesExhausted, Kind::Transport},
        {"503 twice gives the last 503",
         {Reply::status(503, "first"), Reply::status(503, "second")},
         2,
         false,
         2,
         Kind::Status,
         {}},
        {"503 then success", {Reply::status(503), Reply::json(ok)}, 2, false, 2, {}, {}},
        {"429 then success", {Reply::status(429), Reply::json(ok)}, 2, false, 2, {}, {}},
        {"500 on the only attempt", {Reply::status(500)}, 1, false, 1, Kind::Status, {}},
        {"404 is never retried", {Reply::status(404)}, 3, false, 1, Kind::Status, {}},
        {"a transport failure, then 404",
         {Reply::reset(), Reply::status(404)},
         3,
         false,
         2,
         Kind::Status,
         {}},
        {"0 attempts behave as 1", {Reply::reset()}, 0, false, 1, Kind::Transport, {}},
        {"one transport failure unwrapped", {Reply::reset()}, 1, false, 1, Kind::Transport, {}},
        {"two transport failures wrapped",
         {Reply::reset()},
         2,
         false,
         2,
         Kind::RetriesExhausted,
         Kind::Transport},
        {"multipart is sent once", {Reply::reset()}, 2, true, 1, Kind::Transport, {}},
        {"multipart 503 is returned", {Reply::status(503)}, 2, true, 1, Kind::Status, {}},
        {"a broken body is retried", {Reply::json(ok).reset_after(3), Reply::json(ok)}, 2, false, 2, {}, {}},
        {"broken bodies wrapped",
         {Reply::json(ok).reset_after(3)},
         2,
         false,
         2,
         Kind::RetriesExhausted,
         Kind::Read},
        {"timeouts wrapped",
         {Reply::json(ok).after(30s)},
         2,
         false,
         2,
         Kind::RetriesExhausted,
         Kind::Timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server per row keeps the request count for /item from carrying over into the next
        // row.
        ScriptedServer server;
        server.route("/item", c.script);
        LogCapture logs;
        auto request = ApiRequest("GET", server.url("/item"));
        if (c.multipart) request = std::move(request).multipart(MultipartForm().text("a", "b"));
        request.retry.max_attempts = c.max_attempts;
        request.retry.retry_delay = 50ms;
        // Long enough that a loaded machine never times out a prompt answer.
        request.timeout = 2s;
        request.context = "Version manifest";

        std::optional<ApiError> error;
        try {
            EXPECT_EQ(run(std::move(request).json<Item>()).id, 7);
        } catch (const ApiError& e) {
            error = e;
        }
        const auto seen = server.requests("/item");
        EXPECT_EQ(seen.size(), c.attempts);
        // Compares each arrival with the one before, so a row with one request checks no gap. 50ms
        // is only a lower bound; a slow machine may take longer.
        for (std::size_t i = 1; i < seen.size(); ++i)
            EXPECT_GE(seen[i].received - seen[i - 1].received, 50ms);
        // One record per retry and none for the first send: 3 attempts leave 2 records.
        EXPECT_EQ(logs.matching("retrying HTTP request").size(), c.attempts - 1);
        // Ends the test on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(error.has_value(), c.error.has_value()) << (error ? error->what() : "");
        if (!error) continue;
        EXPECT_EQ(error->kind(), *c.error) << error->what();
        if (c.last) {
            const auto* wrapped = error->get<ApiError::RetriesExhausted>();
            ASSERT_NE(wrapped, nullptr);
            EXPECT_EQ(wrapped->attempts, c.attempts);
            EXPECT_EQ(wrapped->url, server.url("/item"));
            EXPECT_EQ(wrapped->last->kind(), *c.last);
        }
    }
}

// A record names the attempt that has just failed, so a limit of 3 gives attempt=1 and attempt=2.
// The third failure has no retry after it and shows only in the final error.
TEST_F(ApiRequestTest, RetryRecordsNameTheAttemptAndTheLimit) {
    server_.route("/down", Reply::reset());
    LogCapture logs;
    auto request = ApiRequest("GET", server_.url("/down"));
    request.retry.max_attempts = 3;
    request.context = "Asset index";
    const ApiError e = failure_of([&] { run(std::move(request).ignore()); });
    const auto records = logs.matching("retrying HTTP request");
    ASSERT_EQ(records.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].level, spdlog::level::warn);
        EXPECT_EQ(records[i].target, "util::http");
        const std::string& m = records[i].message;
        EXPECT_NE(m.find("url=\"" + server_.url("/down") + "\""), std::string::npos) << m;
        EXPECT_NE(m.find("context=\"Asset index\""), std::string::npos) << m;
        // The quoted error is the single attempt's own, context included, not the summary given at
        // the end.
        EXPECT_NE(m.find(fmt::format("attempt={} max=3 error=\"Asset index: request failed: ", i + 1)),
                  std::string::npos)
            << m;
    }
    // Borrowing the wrapped error's text fixes the sentence around it without depending on how the
    // transport words a reset.
    const auto& last = *e.get<ApiError::RetriesExhausted>()->last;
    EXPECT_EQ(std::string(e.what()), fmt::format("Asset index: request to {} failed after 3 attempts: {}",
                                                 server_.url("/down"), last.what()));
}

// The reply is held back for 30s, so the 250ms limit runs out first. With the default retry policy
// the message is the bare timeout, without a count of attempts.
TEST_F(ApiRequestTest, TimeoutCarriesTheUrlAndTheTimeout) {
    server_.route("/slow", Reply::json("{}").after(30s));
    auto request = ApiRequest("GET", server_.url("/slow"));
    request.timeout = 250ms;
    request.context = "Fabric versions";
    const ApiError e = failure_of([&] { run(std::move(request).ignore()); });
    EXPECT_EQ(std::string(e.what()),
              fmt::format("Fabric versions: request to {} timed out after 250ms", server_.url("/slow")));
}

// The byte 0xff cannot occur in valid UTF-8, so this string has no JSON form. json_body does not
// throw; the failure surfaces when the request runs. Sending the same body again could not help,
// so the 3 allowed attempts are not used.
TEST_F(ApiRequestTest, InvalidJsonBodyFailsBeforeAnyTraffic) {
    LogCapture logs;
    auto request = ApiRequest("POST", server_.url("/post")).json_body(std::string("\xff"));
    request.retry.max_attempts = 3;
    request.context = "social: post";
    const ApiError e = failure_of([&] { run(std::move(request).execute()); });
    EXPECT_EQ(e.kind(), Kind::Serialize);
    EXPECT_TRUE(std::string(e.what()).starts_with("social: post: failed to serialize request body: "))
        << e.what();
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(logs.matching("retrying").empty());
}

// The space in the host makes the URL invalid. That counts as a transport failure and goes through
// the retry loop, so 2 attempts end in RetriesExhausted with Transport inside.
TEST_F(ApiRequestTest, UnparsableUrlIsATransportFailureAndRetried) {
    auto request = ApiRequest("GET", "http://exa mple.test/");
    request.retry.max_attempts = 2;
    const ApiError e = failure_of([&] { run(std::move(request).execute()); });
    ASSERT_EQ(e.kind(), Kind::RetriesExhausted);
    EXPECT_EQ(e.innermost().kind(), Kind::Transport);
}

TEST_F(ApiRequestTest, RequestIsBuiltFromItsParts) {
    server_.route("/r", Reply::status(204));
    // Repeated calls differ in effect: query appends to what the URL already has, header adds a
    // second line of the same name, and bearer replaces the earlier token.
    auto get = ApiRequest("GET", server_.url("/r?a=1"))
                   .query({{"q", "a b&c"}, {"e", "\xc3\xa9"}})
                   .query({{"z", ""}})
                   .header("X-Tag", "one")
                   .header("X-Tag", "two")
                   .bearer("first")
                   .bearer("second");
    EXPECT_EQ(run(std::move(get).execute()).status, 204);
    run(ApiRequest("PUT", server_.url("/r")).json_body(Item{5}).ignore());
    run(ApiRequest("POST", server_.url("/r")).form_body({{"name", "a b"}, {"plus", "+&="}}).ignore());
    run(ApiRequest("POST", server_.url("/r"))
            .multipart(
                MultipartForm().text("field", "value").file("skin", "PNGDATA", "skin.png", "image/png"))
            .ignore());
    run(ApiRequest("DELETE", server_.url("/r")).ignore());

    const auto seen = server_.requests("/r");
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].method, "GET");
    // In "a b&c" the space becomes + and the ampersand %26, so it cannot split the value. The
    // accented letter is escaped byte by byte, and an empty value still leaves z=.
    EXPECT_EQ(seen[0].query, "a=1&q=a+b%26c&e=%C3%A9&z=");
    EXPECT_EQ(seen[0].headers_named("X-Tag"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(seen[0].headers_named("Authorization"), std::vector<std::string>{"Bearer second"});
    EXPECT_EQ(seen[0].body, "");

    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[1].body, R"({"id":5})");

    EXPECT_EQ(seen[2].header("Content-Type"), "application/x-www-form-urlencoded");
    // A literal plus must become %2B, because a bare + stands for a space in this encoding.
    EXPECT_EQ(seen[2].body, "name=a+b&plus=%2B%26%3D");

    const std::string type = seen[3].header("Content-Type").value_or("");
    EXPECT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
    // A text part has no Content-Type of its own, so the blank line follows its name directly. The
    // file part checked next adds a filename and a type.
    EXPECT_NE(seen[3].body.find("name=\"field\"\r\n\r\nvalue"), std::string::npos) << seen[3].body;
    EXPECT_NE(
        seen[3].body.find("name=\"skin\"; filename=\"skin.png\"\r\nContent-Type: image/png\r\n\r\nPNGDATA"),
        std::string::npos)
        << seen[3].body;

    EXPECT_EQ(seen[4].method, "DELETE");
    EXPECT_FALSE(seen[4].header("Content-Type"));
}

TEST_F(ApiRequestTest, CredentialsDoNotFollowACrossOriginRedirect) {
    ScriptedServer elsewhere("127.0.0.2");
    elsewhere.route("/land", Reply::text("there"));
    server_.route("/land", Reply::text("here"));
    server_.route("/same", Reply::redirect(302, "/land"));
    server_.route("/away", Reply::redirect(307, elsewhere.url("/land")));
    for (const char* path : {"/same", "/away"})
        run(ApiRequest("GET", server_.url(path)).bearer("tok").sensitive_header("X-Api-Key", "key").ignore());
    ASSERT_EQ(server_.requests("/land").size(), 1u);
    EXPECT_EQ(server_.requests("/land")[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(server_.requests("/land")[0].header("X-Api-Key"), "key");
    ASSERT_EQ(elsewhere.requests("/land").size(), 1u);
    EXPECT_FALSE(elsewhere.requests("/land")[0].header("Authorization"));
    EXPECT_FALSE(elsewhere.requests("/land")[0].header("X-Api-Key"));
}

// Runs the terminal operations over good and bad replies. json wants a good status and one
// complete value; json_or_not_found also turns a 404, a 204 or a blank body into NotFound; text
// replaces malformed bytes and bytes keeps them; execute hands back even a 404 without an error.
TEST_F(ApiRequestTest, TerminalOperationsJudgeStatusAndBody) {
    server_.route("/item", Reply::json(" {\"id\":3}\n"));
    server_.route("/none", Reply::status(404, "gone"));
    server_.route("/empty", Reply::status(204));
    server_.route("/blank", Reply::json(" \t\r\n"));
    server_.route("/trailing", Reply::json(R"({"id":3} x)"));
    // Split in two because a hex escape takes in all the hex digits that follow: \xffcd would be
    // read as one number.
    server_.route("/bad", Reply::text("ab\xff"
                                      "cd"));
    server_.route("/cut", Reply::text("\xE2\x82\xF0\x9F\x98!"));  // two cut-off sequences
    server_.route("/teapot", Reply::text(" short and stout ", 418));
    const auto req = [&](std::string_view path) {
        auto r = ApiRequest("GET", server_.url(path));
        r.context = "Version manifest";
        return r;
    };

    EXPECT_EQ(run(req("/item").json<Item>()).id, 3);
    EXPECT_EQ(run(req("/item").json_or_not_found<Item>("item")).id, 3);
    // The label passed in is the whole message here; the context is left out.
    for (const char* path : {"/none", "/empty", "/blank"}) {
        const ApiError e = failure_of([&] { run(req(path).json_or_not_found<Item>("lobby")); });
        EXPECT_EQ(e.kind(), Kind::NotFound) << path;
        EXPECT_STREQ(e.what(), "lobby");
    }
    const ApiError empty = failure_of([&] { run(req("/empty").json<Item>()); });
    EXPECT_EQ(empty.kind(), Kind::Decode);
    EXPECT_TRUE(std::string(empty.what())
                    .starts_with("Failed to parse Version manifest response (HTTP 204 No Content): "))
        << empty.what();
    const ApiError trailing = failure_of([&] { run(req("/trailing").json<Item>()); });
    EXPECT_EQ(trailing.kind(), Kind::Decode);
    EXPECT_TRUE(std::string(trailing.what()).ends_with(R"( | body: {"id":3} x)")) << trailing.what();
    EXPECT_EQ(trailing.get<ApiError::Decode>()->body, R"({"id":3} x)");

    EXPECT_EQ(run(req("/bad").text()), "ab\uFFFDcd");
    // E2 82 starts a three-byte character and F0 9F 98 a four-byte one. Each cut-off run gives one
    // U+FFFD, not one per byte, so five bad bytes become two marks.
    EXPECT_EQ(run(req("/cut").text()), "\uFFFD\uFFFD!");
    EXPECT_EQ(run(req("/bad").bytes()),
              "ab\xff"
              "cd");
    run(req("/bad").ignore());

    const ApiError teapot = failure_of([&] { run(req("/teapot").text()); });
    EXPECT_STREQ(teapot.what(),
                 "Version manifest failed: HTTP 418 <unknown status code> \u2014 short and stout");
    auto hinted = req("/none");
    // The hint's text follows the status, which moves into parentheses, and the body is still
    // quoted at the end.
    hinted.hint = [](std::uint16_t s, std::string_view b) { return fmt::format("{} says {}", s, b); };
    const ApiError h = failure_of([&] { run(std::move(hinted).bytes()); });
    EXPECT_STREQ(h.what(), "Version manifest failed (HTTP 404 Not Found): 404 says gone \u2014 gone");
    EXPECT_EQ(run(req("/none").execute()).status, 404);
}

// An answer of 30 MiB is quoted by its first few KiB and its length; the
// error keeps the whole body for a caller that reads it.
TEST_F(ApiRequestTest, ErrorsQuoteOnlyTheHeadOfALargeBody) {
    const std::size_t kShownBodyBytes = 4096;  // what an error quotes of a body
    const std::size_t size = 30u << 20;
    std::string page = "<html>\u00e9";  // a two-byte character across the cut is left out whole
    // Pads to 4095 bytes, so the two-byte character added next takes offsets 4095 and 4096, and a
    // cut after 4096 bytes would fall between its halves.
    page.resize(kShownBodyBytes - 1, 'a');
    page += "\u00e9";
    page.resize(size, 'b');
    std::string big_id = R"({"id":")";
    // Leaves room for the closing quote and brace, which bring the body to exactly size bytes. The
    // JSON is valid, but the id is a string, so decoding still fails.
    big_id.resize(size - 2, 'c');
    big_id += "\"}";
    server_.route("/page", Reply::text(page));
    server_.route("/down", Reply::text(page, 500));
    server_.route("/id", Reply::json(big_id));
    const auto req = [&](std::string_view path) {
        auto r = ApiRequest("GET", server_.url(path));
        r.context = "Version manifest";
        r.retry.max_attempts = 1;
        return r;
    };
    const std::string length = fmt::format("\u2026 ({} bytes in all)", size);
    const struct {
        const char* path;
        Kind kind;
        std::string_view quoted;  // how the body's head shows
    } cases[] = {
        {"/page", Kind::Decode, "| body: <html>\u00e9aaa"},
        {"/down", Kind::Status, "\u2014 <html>\u00e9aaa"},
        {"/id", Kind::Decode, R"(| body: {"id":"ccc)"},
    };
    for (const auto& c : cases) {
        const ApiError e = failure_of([&] { run(req(c.path).json<Item>()); });
        const std::string what = e.what();
        EXPECT_EQ(e.kind(), c.kind) << c.path;
        // 12288 bytes leave room for the wording around the 4096 quoted ones, but not for the body
        // itself.
        EXPECT_LT(what.size(), 3 * kShownBodyBytes) << c.path;
        EXPECT_NE(what.find(c.quoted), std::string::npos) << c.path << ": " << what.substr(0, 300);
        EXPECT_TRUE(what.ends_with(length)) << c.path << ": " << what.substr(what.size() - 100);
        EXPECT_TRUE(text::is_valid_utf8(what)) << c.path;
        EXPECT_LT(e.debug().size(), 3 * kShownBodyBytes) << c.path;
    }
    const ApiError page_error = failure_of([&] { run(req("/page").json<Item>()); });
    const std::string what = page_error.what();
    // The character that would straddle the cut is left out, not split.
    EXPECT_EQ(what.find("a\u00e9"), std::string::npos);
    EXPECT_EQ(page_error.get<ApiError::Decode>()->body.size(), size);
}

// The secret sits in the form sent, in a 503 that is retried and logged, in the 400 that ends the
// request, and in a body whose id is not a number. With carries_credentials, messages show a note
// about withheld bytes in place of the body.
TEST_F(ApiRequestTest, CredentialBodiesNeverReachALogLine) {
    const std::string secret = "refresh-token-SECRET";
    server_.route("/token", {Reply::json(R"({"error":")" + secret + "\"}", 503),
                             Reply::json(R"({"error":")" + secret + "\"}", 400)});
    server_.route("/odd", Reply::json(R"({"id":")" + secret + "\"}"));
    LogCapture logs;
    auto refresh = ApiRequest("POST", server_.url("/token"))
                       .form_body({{"refresh_token", secret}})
                       .carries_credentials();
    refresh.retry.max_attempts = 2;
    refresh.context = "Token refresh";
    const ApiError status = failure_of([&] { run(std::move(refresh).json<Item>()); });
    auto odd = ApiRequest("GET", server_.url("/odd")).carries_credentials();
    const ApiError decode = failure_of([&] { run(std::move(odd).json<Item>()); });

    // Shows that the retry was logged at all; otherwise the search for the secret could pass on an
    // empty capture.
    EXPECT_EQ(logs.matching("retrying HTTP request").size(), 1u);
    for (const auto& r : logs.records()) EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
    for (const ApiError* e : {&status, &decode}) {
        EXPECT_EQ(std::string(e->what()).find(secret), std::string::npos) << e->what();
        EXPECT_NE(std::string(e->what()).find("bytes withheld]"), std::string::npos) << e->what();
    }
    // Withholding covers the text only: code that handles the error can still read the full body.
    EXPECT_NE(status.get<ApiError::Status>()->body.find(secret), std::string::npos);
}

// Both labels come from local strings that are overwritten and then destroyed before run gets the
// operation. The request and the operation must hold copies; a view into those strings would show
// other characters or read freed memory.
TEST_F(ApiRequestTest, LabelsMayComeFromStringsThatAreGoneBeforeTheAnswer) {
    server_.route("/gone", Reply::status(404));
    server_.route("/down", Reply::status(503, "down"));
    const auto pending = [&](std::string path, bool not_found) {
        std::string context = fmt::format("coop: {}", "get lobby");
        std::string what = fmt::format("lob{}", "by");
        auto request = ApiRequest("GET", server_.url(path));
        request.context = context;
        auto op = not_found ? std::move(request).json_or_not_found<Item>(what) : std::move(request).json<Item>();
        context.assign(32, '#');
        what.assign(32, '#');
        return op;
    };
    EXPECT_EQ(std::string(failure_of([&] { run(pending("/gone", true)); }).what()), "lobby");
    const ApiError down = failure_of([&] { run(pending("/down", false)); });
    EXPECT_EQ(std::string(down.what()), "coop: get lobby failed: HTTP 503 Service Unavailable \u2014 down");
}

}  // namespace
}  // namespace wrenfold::util::http
