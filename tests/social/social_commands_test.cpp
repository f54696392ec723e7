/*
 * Calls the social commands in process against a fake backend and checks the request sent, the
 * JSON answered and the handling of failures. The large table covers how arguments turn into
 * method, path, query and body; the later tests cover page shapes, argument errors, signed-out
 * behaviour, retries, the public fallback, reports and the rule about tokens over plain http. The
 * account and the base address are global, seeded or set before the calls that depend on them.
 * Routes have to be registered before a call, and the request log grows through a test, so the
 * checks compare sizes or read the newest entries.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "ipc/invoke.hpp"
#include "social/api.hpp"
#include "support/http/environment.hpp"
#include "support/http/fake_proxy.hpp"
#include "support/social/backend_fakes.hpp"

namespace wrenfold::social {
namespace {

using config::common_config::COMMON_CONFIG;
using testing::http::FakeProxy;
using testing::http::NetworkReset;
using testing::social::BackendFakes;
using testing::social::CapturedRequest;
using testing::social::Reply;

constexpr const char* kToken = "FAKETOKEN-social-access";
// The full header value, ready to compare with a recorded request.
const std::string kBearer = std::string("Bearer ") + kToken;

class Social : public ::testing::Test {
  protected:
    void SetUp() override { testing::social::seed_backend_account(kToken); }
    void TearDown() override { testing::social::seed_signed_out(); }

    static ipc::Answer call(std::string_view name, std::string_view args = "{}") { return ipc::invoke(name, args); }
    // std::nullopt unsets the address; a given one is used by the commands called afterwards, in
    // place of the backend's own.
    static void set_base(std::optional<std::string> base) {
        COMMON_CONFIG->lock()->network_settings.social_base_url = std::move(base);
    }
    // The one request of the run; fails the test otherwise.
    CapturedRequest only_request() const {
        const auto all = fakes.backend.requests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? CapturedRequest{} : all.back();
    }

    NetworkReset network;
    // Built after network and destroyed before it, following the order of declaration. Requests
    // made through either the commands or the endpoint helpers use the addresses this object
    // provides.
    BackendFakes fakes;
};

struct Case {
    std::string command;
    std::string args;
    std::string method;
    // The query parameters are compared as text, so their order counts, not just their values.
    std::string target;  // under the social base, query included
    std::string body;    // as sent ("" for none)
    std::string reply;   // the backend's JSON answer
    std::string result;  // the command's JSON result
};

// Routes are registered without a query, so it is cut off here. "posts?cursor=" gives "posts";
// without a question mark find returns npos and the whole target is kept.
std::string path_of(const std::string& target) {
    return target.substr(0, target.find('?'));
}

TEST_F(Social, EveryCommandSendsItsRequest) {
    // Already in the shape the page commands answer with, so the same text serves as reply and as
    // result.
    const std::string page = R"({"items":[{"id":"p"}],"nextCursor":"n2"})";
    // Feed arguments are renamed on the way out, kind to type and query to q, and sent in a fixed
    // order from cursor to mode, whatever order they came in. A null limit and unknown keys are
    // left out, yet a cursor given as an empty string is sent as "cursor=". Values are
    // percent-encoded as UTF-8: é becomes %C3%A9. A POST without data has the body {}, a DELETE
    // has none. Like, follow and similar commands answer null even when the backend sends
    // something, such as the like count.
    const Case cases[] = {
        {"social_feed", R"({"query":{}})", "GET", "posts", "", page, page},
        {"social_feed", R"({"query":{"kind":"a b","query":"x&y=z"}})", "GET", "posts?type=a%20b&q=x%26y%3Dz", "",
         page, page},
        {"social_feed", R"({"query":{"cursor":""}})", "GET", "posts?cursor=", "", page, page},
        {"social_feed",
         R"({"query":{"mode":"m","query":"q q","tag":"t","author":"au","kind":"k","limit":5,"cursor":"c/1"}})", "GET",
         "posts?cursor=c%2F1&limit=5&type=k&author=au&tag=t&q=q%20q&mode=m", "", page, page},
        {"social_feed", R"({"query":{"limit":null,"other":[1],"sort":"x"}})", "GET", "posts", "", page, page},
        {"social_bookmarks", "{}", "GET", "me/bookmarks", "", page, page},
        {"social_bookmarks", R"({"cursor":"b 2"})", "GET", "me/bookmarks?cursor=b%202", "", page, page},
        {"social_post", R"({"id":"a/b?c"})", "GET", "posts/a%2Fb%3Fc", "", R"({"id":"a/b?c"})", R"({"id":"a/b?c"})"},
        {"social_view_post", R"({"id":"p1"})", "POST", "posts/p1/view", "{}", "", "null"},
        {"social_create_post", R"({"post":{"text":"hi","tags":["a"]}})", "POST", "posts",
         R"({"text":"hi","tags":["a"]})", R"({"id":"new"})", R"({"id":"new"})"},
        {"social_delete_post", R"({"id":"p1"})", "DELETE", "posts/p1", "", "", "null"},
        {"social_like_post", R"({"id":"p1","liked":true})", "POST", "posts/p1/like", "{}", R"({"likes":3})",
         "null"},
        {"social_like_post", R"({"id":"p1","liked":false})", "DELETE", "posts/p1/like", "", "", "null"},
        {"social_bookmark_post", R"({"id":"p1","bookmarked":true})", "POST", "posts/p1/bookmark", "{}", "",
         "null"},
        {"social_bookmark_post", R"({"id":"p1","bookmarked":false})", "DELETE", "posts/p1/bookmark", "", "",
         "null"},
        {"social_comments", R"({"id":"p1"})", "GET", "posts/p1/comments", "", "[]", "[]"},
        {"social_comments", R"({"id":"p1","cursor":"c"})", "GET", "posts/p1/comments?cursor=c", "", "[]", "[]"},
        {"social_add_comment", R"({"id":"p1","text":"nice & \"ok\""})", "POST", "posts/p1/comments",
         R"({"text":"nice & \"ok\""})", R"({"id":"c9"})", R"({"id":"c9"})"},
        {"social_delete_comment", R"({"id":"c1"})", "DELETE", "comments/c1", "", "", "null"},
        {"social_trending_posts", R"({"period":"7 d","limit":3})", "GET", "posts/trending?period=7%20d&limit=3",
         "", "[1]", "[1]"},
        {"social_trending_tags", R"({"limit":2})", "GET", "tags/trending?limit=2", "", R"(["a"])", R"(["a"])"},
        {"social_my_profile", "{}", "GET", "me/profile", "", R"({"nickname":"me"})", R"({"nickname":"me"})"},
        {"social_update_profile", R"({"profile":{"bio":"x"}})", "PUT", "me/profile", R"({"bio":"x"})",
         R"({"bio":"x"})", R"({"bio":"x"})"},
        {"social_profile", R"({"nickname":"a b"})", "GET", "profiles/a%20b", "", R"("p")", R"("p")"},
        {"social_follow", R"({"nickname":"n","following":true})", "POST", "profiles/n/follow", "{}", "", "null"},
        {"social_follow", R"({"nickname":"n","following":false})", "DELETE", "profiles/n/follow", "", "", "null"},
        {"social_followers", R"({"nickname":"n","cursor":"c"})", "GET", "profiles/n/followers?cursor=c", "", "[]",
         "[]"},
        {"social_following", R"({"nickname":"n"})", "GET", "profiles/n/following", "", "[]", "[]"},
        {"social_search_profiles", R"({"q":""})", "GET", "profiles?q=", "", "[]", "[]"},
        {"social_search_profiles", R"({"q":"é","limit":5})", "GET", "profiles?q=%C3%A9&limit=5", "", "[]", "[]"},
        {"social_suggested_profiles", R"({"limit":4})", "GET", "suggested-profiles?limit=4", "", R"([{"n":1}])",
         R"([{"n":1}])"},
        {"social_report", R"({"target":"post","id":"p/1","reasons":["spam"]})", "PUT", "posts/p%2F1/report",
         R"({"reasons":["spam"]})", R"({"id":"r1"})", R"({"id":"r1"})"},
        {"social_report_status", R"({"target":"profile","id":"n"})", "GET", "profiles/n/report", "",
         R"({"status":"open"})", R"({"status":"open"})"},
        {"social_retract_report", R"({"target":"comment","id":"c1"})", "DELETE", "comments/c1/report", "", "",
         "null"},
    };
    // Raised by one for each case, so the size check below fails if a command sends no request or
    // more than one.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        // A case without a reply is answered 204 with no body, which the commands that answer null
        // have to accept.
        fakes.social(path_of(c.target), c.reply.empty() ? Reply::status(204) : Reply::json(c.reply));
        const auto answer = call(c.command, c.args);
        ASSERT_TRUE(answer.ok()) << answer.json;
        EXPECT_EQ(answer.json, c.result);
        const auto all = fakes.backend.requests();
        ASSERT_EQ(all.size(), ++seen);
        // Refers into the local copy of the log, which lives until the end of this pass.
        const auto& r = all.back();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, "/api/v1/social/" + c.target);
        EXPECT_EQ(r.body, c.body);
        // The content type is tied to the body: requests without one have no such header at all.
        EXPECT_EQ(r.header("Content-Type"), c.body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
        // The trending tags go without the token even though the account is signed in.
        const bool anonymous = c.command == "social_trending_tags";
        EXPECT_EQ(r.header("Authorization"), anonymous ? std::nullopt : std::optional<std::string>(kBearer));
    }
}

TEST_F(Social, TheBaseSettingLosesItsTrailingSlashes) {
    fakes.backend.route("/elsewhere/posts", Reply::json(R"({"items":[]})"));
    for (std::string base : {"/elsewhere", "/elsewhere/", "/elsewhere///"}) {
        // Three spellings of the same address; the trailing slashes are trimmed before the path is
        // joined on.
        set_base(fakes.backend.url(base));
        EXPECT_EQ(endpoint("posts"), fakes.backend.url("/elsewhere/posts"));
        EXPECT_TRUE(call("social_feed", R"({"query":{}})").ok());
    }
    // One request for each spelling, all of them at the same path.
    EXPECT_EQ(fakes.backend.requests("/elsewhere/posts").size(), 3u);
    // Empty or unset: the backend's own base.
    for (std::optional<std::string> base : {std::optional<std::string>(""), std::optional<std::string>()}) {
        // Both settings fall back to the backend's origin with /api/v1/social, so an empty address
        // is not taken literally.
        set_base(base);
        EXPECT_EQ(endpoint("posts"), fakes.backend.url("/api/v1/social/posts"));
    }
    // Parameters without a value are left out, and when none remains there is no question mark
    // either.
    EXPECT_EQ(with_query("posts", {{"cursor", std::nullopt}, {"q", std::nullopt}}),
              fakes.backend.url("/api/v1/social/posts"));
    // The target kind picks the plural path segment and the id is encoded, so "c 1" becomes c%201.
    EXPECT_EQ(report_endpoint(ReportTarget::Comment, "c 1"), fakes.backend.url("/api/v1/social/comments/c%201/report"));
}

TEST_F(Social, PagesAreReshaped) {
    // The cursor is accepted as next_cursor too and is answered as nextCursor. Missing items
    // become an empty list, a missing cursor becomes null, and other keys such as extra are
    // dropped.
    const std::pair<std::string, std::string> answers[] = {
        {R"({"next_cursor":"n"})", R"({"items":[],"nextCursor":"n"})"},
        {R"({"items":[{"a":1},2],"extra":{"x":1}})", R"({"items":[{"a":1},2],"nextCursor":null})"},
        {R"({"items":[],"nextCursor":null})", R"({"items":[],"nextCursor":null})"},
    };
    for (const auto& [reply, result] : answers) {
        fakes.social("posts", Reply::json(reply));
        const auto a = call("social_feed", R"({"query":{}})");
        ASSERT_TRUE(a.ok()) << a.json;
        EXPECT_EQ(a.json, result);
    }
    // Both spellings of the cursor together count as an error, as do items that are no list, a
    // numeric cursor and null items. Missing items are fine, null ones are not. The last reply is
    // not JSON, and its error starts the same way.
    for (const char* reply : {R"({"nextCursor":"a","next_cursor":"b"})", R"({"items":{}})", R"({"nextCursor":5})",
                              R"({"items":null})", "<html>"}) {
        fakes.social("me/bookmarks", Reply::json(reply));
        const auto a = call("social_bookmarks");
        EXPECT_FALSE(a.ok()) << reply;
        EXPECT_TRUE(a.error_text().starts_with("Failed to parse social: bookmarks response (HTTP 200 OK)")) << a.error_text();
    }
}

TEST_F(Social, AFeedQueryOfTheWrongShapeSendsNothing) {
    // Routed so that a request sent by mistake would get a good answer: the failures below can
    // then come only from reading the arguments.
    fakes.social("posts", Reply::json(R"({"items":[]})"));
    // The limit has to be an unsigned 32-bit number: -1 and the string "5" fail, and 4294967296 is
    // one past the largest value. A repeated tag, a numeric kind and an array in place of the
    // query object are refused too.
    for (const char* args : {R"({"query":{"limit":-1}})", R"({"query":{"limit":"5"}})",
                             R"({"query":{"limit":4294967296}})", R"({"query":{"tag":"a","tag":"b"}})",
                             R"({"query":{"kind":3}})", R"({"query":[null]})"}) {
        const auto a = call("social_feed", args);
        EXPECT_FALSE(a.ok()) << args;
        EXPECT_TRUE(a.error_text().starts_with("invalid args `query` for command `social_feed`")) << a.error_text();
    }
    // The message lists the accepted variants, so adding or renaming a report target changes this
    // text.
    const auto bad_target = call("social_report_status", R"({"target":"user","id":"x"})");
    EXPECT_EQ(bad_target.error_text(),
              "invalid args `target` for command `social_report_status`: unknown variant `user`, expected one of "
              "`post`, `comment`, `profile`");
    const auto bad_limit = call("social_trending_tags", R"({"limit":-1})");
    EXPECT_FALSE(bad_limit.ok());
    // The search text is required, although the table above shows that it may be an empty string.
    EXPECT_FALSE(call("social_search_profiles", "{}").ok());
    // Covers the whole test: not one of the calls above reached the backend.
    EXPECT_TRUE(fakes.backend.requests().empty());
}

TEST_F(Social, SignedOutTheGateAnswersAndNothingCarriesAToken) {
    testing::social::seed_signed_out();
    // Commands that act for the account or read its private data. They are turned down before a
    // request is made, including the reads social_bookmarks and social_my_profile.
    const std::pair<const char*, const char*> required[] = {
        {"social_bookmarks", "{}"},
        {"social_create_post", R"({"post":{}})"},
        {"social_delete_post", R"({"id":"p"})"},
        {"social_view_post", R"({"id":"p"})"},
        {"social_like_post", R"({"id":"p","liked":true})"},
        {"social_bookmark_post", R"({"id":"p","bookmarked":false})"},
        {"social_add_comment", R"({"id":"p","text":"t"})"},
        {"social_delete_comment", R"({"id":"c"})"},
        {"social_my_profile", "{}"},
        {"social_update_profile", R"({"profile":{}})"},
        {"social_follow", R"({"nickname":"n","following":true})"},
        {"social_report", R"({"target":"post","id":"p","reasons":[]})"},
        {"social_retract_report", R"({"target":"post","id":"p"})"},
    };
    for (const auto& [name, args] : required) EXPECT_EQ(call(name, args).error_text(), "social.error.signInRequired") << name;
    // Asking for a report's status is the exception: signed out it answers null instead of the
    // sign-in error.
    EXPECT_EQ(call("social_report_status", R"({"target":"post","id":"p"})").json, "null");
    EXPECT_TRUE(fakes.backend.requests().empty());

    // These work without an account. The third column is the path under the social base on which
    // the request is expected.
    const std::tuple<const char*, const char*, const char*> optional[] = {
        {"social_feed", R"({"query":{}})", "posts"},
        {"social_post", R"({"id":"p"})", "posts/p"},
        {"social_comments", R"({"id":"p"})", "posts/p/comments"},
        {"social_profile", R"({"nickname":"n"})", "profiles/n"},
        {"social_followers", R"({"nickname":"n"})", "profiles/n/followers"},
        {"social_following", R"({"nickname":"n"})", "profiles/n/following"},
        {"social_trending_posts", "{}", "posts/trending"},
        {"social_trending_tags", "{}", "tags/trending"},
        {"social_search_profiles", R"({"q":"a"})", "profiles"},
        {"social_suggested_profiles", "{}", "suggested-profiles"},
    };
    for (const auto& [name, args, path] : optional) {
        // One reply serves the whole list: the page commands accept it as an empty page, and the
        // others pass its JSON on.
        fakes.social(path, Reply::json(R"({"items":[]})"));
        EXPECT_TRUE(call(name, args).ok()) << name;
        const auto sent = fakes.social_requests(path);
        // This also holds for the suggested profiles: without an account there is no personal
        // request to fall back from.
        ASSERT_EQ(sent.size(), 1u) << name;
        EXPECT_FALSE(sent[0].header("Authorization")) << name;
    }

    // Signed in, but the token is past use: the other key, still no traffic.
    testing::social::seed_expired_backend_account();
    // Taken after the account was swapped, so the comparison below covers just the one command.
    const auto before = fakes.backend.requests().size();
    EXPECT_EQ(call("social_my_profile").error_text(), "social.error.accountUnavailable");
    // The profile itself was not requested, whatever the token upkeep did.
    EXPECT_EQ(fakes.social_requests("me/profile").size(), 0u);
    EXPECT_LE(fakes.backend.requests().size(), before + 1);  // at most the token upkeep's own call
}

TEST_F(Social, ReadsAreTriedTwiceAndWritesOnce) {
    // The answers are used in order, so the first try gets 503 and the second 200.
    fakes.social("posts", {Reply::status(503), Reply::json(R"({"items":[1]})")});
    const auto read = call("social_feed", R"({"query":{}})");
    ASSERT_TRUE(read.ok()) << read.json;
    EXPECT_EQ(read.json, R"({"items":[1],"nextCursor":null})");
    const auto tries = fakes.social_requests("posts");
    // An assertion, because the next line reads both entries.
    ASSERT_EQ(tries.size(), 2u);
    // The wait between tries is about a second; the lower bound allows for timing differences.
    EXPECT_GE(tries[1].received - tries[0].received, std::chrono::milliseconds(900));

    fakes.social("posts/p/like", Reply::status(503, "busy"));
    EXPECT_EQ(call("social_like_post", R"({"id":"p","liked":true})").error_text(),
              "social: like failed: HTTP 503 Service Unavailable — busy");
    // A write is sent once even for a 503, which would have been retried on a read: a repeat could
    // apply the change twice.
    EXPECT_EQ(fakes.social_requests("posts/p/like").size(), 1u);

    // A status that stays transient: the second answer is the one reported.
    fakes.social("me/profile", Reply::status(500, "down"));
    EXPECT_EQ(call("social_my_profile").error_text(),
              "social: my profile failed: HTTP 500 Internal Server Error — down");
    EXPECT_EQ(fakes.social_requests("me/profile").size(), 2u);

    // Two failed transfers: exhausted retries, naming the last failure.
    fakes.social("me/profile", Reply::reset());
    // Kept in a variable so that the full text can be printed when the comparison of its beginning
    // fails.
    const std::string exhausted = call("social_my_profile").error_text();
    EXPECT_TRUE(exhausted.starts_with(fmt::format("social: my profile: request to {} failed after 2 attempts: ",
                                                  fakes.backend.url("/api/v1/social/me/profile"))))
        << exhausted;
    // Two requests came from the 500 answers above and at least two more from the dropped
    // transfers.
    EXPECT_GE(fakes.social_requests("me/profile").size(), 4u);  // the client may resend once on a reused connection
}

TEST_F(Social, SuggestedProfilesFallBackToThePublicList) {
    // The signed-in answer by its Authorization header, the public one without.
    std::string personal;
    fakes.backend.handle("/api/v1/social/suggested-profiles", [&](const CapturedRequest& r) {
        if (!r.header("Authorization")) return Reply::json(R"([{"nickname":"public"}])");
        // "401" is a marker of this test, not a body: it makes the personal request fail with that
        // status.
        if (personal == "401") return Reply::status(401, "expired");
        return Reply::json(personal);
    });
    // Only a non-empty array is kept as the personal answer. An empty array, an object, a 401 and
    // text that is not JSON lead to a second request for the public list.
    const std::pair<std::string, std::string> cases[] = {
        {R"([{"nickname":"a"},{"nickname":"b"}])", R"([{"nickname":"a"},{"nickname":"b"}])"},
        {"[]", R"([{"nickname":"public"}])"},
        {R"({"items":[1]})", R"([{"nickname":"public"}])"},
        {"401", R"([{"nickname":"public"}])"},
        {"not json", R"([{"nickname":"public"}])"},
    };
    // The log size before the current case, so that sent[before] is its first request.
    std::size_t before = 0;
    for (const auto& [answer, result] : cases) {
        personal = answer;
        const auto a = call("social_suggested_profiles", R"({"limit":2})");
        EXPECT_EQ(a.json, result) << answer;
        const auto sent = fakes.social_requests("suggested-profiles");
        // Read off the expected result: the word public occurs only in the public list.
        const bool fell_back = result.find("public") != std::string::npos;
        // Two requests when the public list was needed, otherwise one. For the five cases the log
        // grows to 1, 3, 5, 7 and 9.
        ASSERT_EQ(sent.size(), before + (fell_back ? 2 : 1)) << answer;
        // The personal request comes first and carries the token; the fallback, checked below,
        // does not.
        EXPECT_EQ(sent[before].header("Authorization"), kBearer);
        // The limit is kept on the fallback as well, not just on the first request.
        for (std::size_t i = before; i < sent.size(); ++i) EXPECT_EQ(sent[i].target, "/api/v1/social/suggested-profiles?limit=2");
        if (fell_back) { EXPECT_FALSE(sent.back().header("Authorization")); }
        before = sent.size();
    }

    // The public request's failure is the one reported.
    fakes.backend.handle("/api/v1/social/suggested-profiles", [](const CapturedRequest& r) {
        // The personal list is empty, so the command moves on to the public one and meets its 404.
        return r.header("Authorization") ? Reply::json("[]") : Reply::status(404, "gone");
    });
    EXPECT_EQ(call("social_suggested_profiles").error_text(),
              "social: suggested profiles (public) failed: HTTP 404 Not Found — gone");

    // Signed out: only the public request.
    testing::social::seed_signed_out();
    fakes.backend.handle("/api/v1/social/suggested-profiles",
                         [](const CapturedRequest&) { return Reply::json(R"([{"nickname":"public"}])"); });
    // The handler was replaced but the log was kept, so the count starts from its present size.
    before = fakes.social_requests("suggested-profiles").size();
    EXPECT_EQ(call("social_suggested_profiles").json, R"([{"nickname":"public"}])");
    const auto sent = fakes.social_requests("suggested-profiles");
    // With no account the personal request is skipped, which leaves a single one.
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_FALSE(sent.back().header("Authorization"));
}

TEST_F(Social, ReportStatusAndReportBodies) {
    // A 404 means that no report exists and is answered as null. Other failures, such as the 403
    // below, are reported as errors.
    fakes.social("posts/p/report", Reply::status(404, "none"));
    EXPECT_EQ(call("social_report_status", R"({"target":"post","id":"p"})").json, "null");
    fakes.social("posts/p/report", Reply::status(403, "hidden"));
    EXPECT_EQ(call("social_report_status", R"({"target":"post","id":"p"})").error_text(),
              "social: report status failed: HTTP 403 Forbidden — hidden");

    fakes.social("comments/c/report", Reply::json(R"({"id":"r"})"));
    // Optional texts that are blank or null are left out, and blank includes the wide space U+3000
    // and tabs. A text with content keeps its outer spaces. Reasons keep their order and repeats,
    // and may be empty. The keys are sent as comment, reasons, stolenFrom whatever their order in
    // the arguments.
    const std::pair<std::string, std::string> bodies[] = {
        {R"("reasons":["spam","spam","theft"],"stolenFrom":"   ")", R"({"reasons":["spam","spam","theft"]})"},
        {R"("reasons":[],"stolenFrom":" elsewhere ","comment":null)", R"({"reasons":[],"stolenFrom":" elsewhere "})"},
        {R"("reasons":["x"],"comment":"\u3000\t","stolenFrom":"s")", R"({"reasons":["x"],"stolenFrom":"s"})"},
        {R"("stolenFrom":"s","comment":" why ","reasons":["b","a"])",
         R"({"comment":" why ","reasons":["b","a"],"stolenFrom":"s"})"},
    };
    for (const auto& [args, body] : bodies) {
        // The table's text has no braces of its own, so it can be joined to the target and id
        // here.
        const auto a = call("social_report", R"({"target":"comment","id":"c",)" + args + "}");
        ASSERT_TRUE(a.ok()) << a.json;
        EXPECT_EQ(a.json, R"({"id":"r"})");
        // The path collects one request per body, so the newest belongs to this case.
        EXPECT_EQ(fakes.social_requests("comments/c/report").back().body, body);
    }
    // A write that answers with something that is not JSON is a decode error.
    fakes.social("comments/c/report", Reply::text("ok"));
    EXPECT_TRUE(call("social_report", R"({"target":"comment","id":"c","reasons":[]})")
                    .error_text()
                    .starts_with("Failed to parse social: file report response (HTTP 200 OK)"));
}

// Plain http to a host that only the fake proxy knows: the token never
// travels; commands that need it fail before any traffic.
TEST_F(Social, NoTokenOverPlainHttpToAnotherHost) {
    FakeProxy proxy;
    // The name exists in the proxy alone, so a request to this host can arrive just one way.
    proxy.resolve("social.wrenfold.test");
    NetworkReset::set_proxy(config::common_config::ProxySettings{"http", "127.0.0.1", proxy.port(), {}, {}});
    // Uses the fake backend's port, so what the proxy lets through ends up in the same request log
    // as before.
    set_base(fmt::format("http://social.wrenfold.test:{}/api/v1/social", fakes.backend.port()));
    fakes.social("posts", Reply::json(R"({"items":[]})"));

    // The profile needs the token, so the command is refused as a whole instead of being sent
    // without it. The empty proxy log below shows that nothing left.
    EXPECT_EQ(call("social_my_profile").error_text(),
              "social: my profile: request failed: refusing to send credentials over plain http to "
              "social.wrenfold.test; the address must use https");
    EXPECT_TRUE(proxy.requests().empty());
    // The feed works without an account, so here the token is left off and the request still goes
    // out.
    ASSERT_TRUE(call("social_feed", R"({"query":{}})").ok());
    const auto sent = fakes.social_requests("posts");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].header("Authorization"));
    // The log was empty after the refused command, so this one entry is the feed request. It also
    // shows that the request did pass through the proxy.
    EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace wrenfold::social
