/*
 * Tests the news commands in process: call() passes a command name and JSON text to ipc::invoke,
 * the repository talks to a fake CMS, and the tests look at the request the CMS received, the
 * answer text, the log and the image cache on disk. The get_news tests cover URL encoding, the
 * mapping of posts to items and the handling of malformed bodies. The image tests cover the host
 * rule, redirects, the size limit and cache files that are unusable or cannot be written. A reply
 * has to be registered with the fakes before the call that fetches it.
 */
#include "api/news_repository/news_repository.hpp"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "config/origins.hpp"
#include "ipc/invoke.hpp"
#include "support/http/environment.hpp"
#include "support/log_capture.hpp"
#include "support/social/backend_fakes.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::api::news_repository {
namespace {

using testing::LogCapture;
using testing::http::NetworkReset;
using testing::social::BackendFakes;
using testing::social::Reply;
using testing::social::strapi_answer;
using testing::social::strapi_post;

// The part shared by the expected targets, with page 2 and page size 12 as news_args sends them.
// Brackets, commas and the colon are percent-encoded in keys and values alike.
constexpr const char* kQuery =
    "locale=en&populate=page%2Cthumbnail&pagination%5BpageSize%5D=12&pagination%5Bpage%5D=2&sort=creationDate%3Adesc";

// locale and search are turned into JSON strings here, while categories must already be a JSON
// array and is inserted as it stands.
std::string news_args(std::string_view locale, std::string_view search, std::string_view categories) {
    return fmt::format(R"({{"page":2,"pageSize":12,"locale":{},"search":{},"categories":{}}})",
                       json::to_text(std::string(locale)), json::to_text(std::string(search)), categories);
}

class News : public ::testing::Test {
  protected:
    // Going through the command layer includes argument parsing and the exact JSON of the answer
    // in what is tested.
    static ipc::Answer call(std::string_view name, std::string_view args) { return ipc::invoke(name, args); }

    NetworkReset network;
    BackendFakes fakes;
};

// A category is encoded on its own and the parts are joined with a plain comma, so "a/b" and "c,d"
// become a%2Fb,c%2Cd and the two kinds of comma stay distinct. The search text is encoded as a
// form value: a blank turns into +, & into %26, and * stays.
TEST_F(News, RequestUrlsAndTheirEncoding) {
    const std::string answer = strapi_answer({strapi_post(1, "One", "updates")}, 2, 3, 25);
    fakes.news(Reply::json(answer));
    fakes.news_in("updates,events", Reply::json(answer));
    fakes.news_in("a%2Fb,c%2Cd", Reply::json(answer));
    const struct {
        std::string args;
        std::string target;
    } cases[] = {
        {news_args("en", "", "[]"), std::string("/api/posts?") + kQuery},
        {news_args("en", "", R"(["updates","events"])"), std::string("/api/post/categories/updates,events?") + kQuery},
        {news_args("en", "", R"(["a/b","c,d"])"), std::string("/api/post/categories/a%2Fb,c%2Cd?") + kQuery},
        {news_args("en", "   ", "[]"), std::string("/api/posts?") + kQuery},
        {news_args("en", "\u3000\n", "[]"), std::string("/api/posts?") + kQuery},
        {news_args("en", " ice ", "[]"),
         std::string("/api/posts?") + kQuery + "&filters%5Bpage%5D%5Btitle%5D%5B%24containsi%5D=+ice+"},
        {news_args("en", "a&b=c*", "[]"),
         std::string("/api/posts?") + kQuery + "&filters%5Bpage%5D%5Btitle%5D%5B%24containsi%5D=a%26b%3Dc*"},
        {news_args("", "", "[]"),
         "/api/posts?locale=&populate=page%2Cthumbnail&pagination%5BpageSize%5D=12&pagination%5Bpage%5D=2&sort="
         "creationDate%3Adesc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto a = call("get_news", c.args);
        ASSERT_TRUE(a.ok()) << a.json;
        // The newest request belongs to this case as long as each call makes exactly one, which
        // the count after the loop confirms.
        const auto r = fakes.cms.requests().back();
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, c.target);
        EXPECT_FALSE(r.header("Authorization"));
    }
    EXPECT_EQ(fakes.cms.requests().size(), std::size(cases));
    // Every member is required.
    EXPECT_EQ(call("get_news", R"({"page":1,"pageSize":1,"locale":"en","search":""})").error_text(),
              "missing required argument `categories` for command `get_news`");
    // The count has not moved: the missing argument was rejected before anything was sent.
    EXPECT_EQ(fakes.cms.requests().size(), std::size(cases));
}

// Absent fields become empty strings, and an image that is missing, null or empty becomes null,
// without failing the page. Dates pass through as text in whatever form they arrive.
TEST_F(News, AnswersBecomeNewsPages) {
    const std::string cms = fakes.cms.origin();
    const std::string posts[] = {
        strapi_post(7, "Seven", "updates", "/uploads/seven.png"),
        // No page, no thumbnail.
        R"({"id":8,"attributes":{"slug":"s8","creationDate":"2024-06-01","category":"events"}})",
        // A thumbnail without data, one with null data, one with an empty url.
        R"({"id":9,"attributes":{"thumbnail":{"data":null}}})",
        R"({"id":10,"attributes":{"thumbnail":{"data":{"attributes":null}}}})",
        strapi_post(11, "Eleven", "c", "uploads/a.png"),
        strapi_post(12, "Twelve", "c", "HTTPS://img.example/x.png"),
        strapi_post(13, "Thirteen", "c", "httpdocs/x.png"),
        R"({"id":14,"attributes":{"thumbnail":{"data":{"attributes":{"url":""}}}}})",
    };
    // Paging differs on purpose from the request, which asks for page 2: the answer must report
    // the 1, 4 and 31 of the response.
    fakes.news(Reply::json(strapi_answer(std::vector<std::string>(std::begin(posts), std::end(posts)), 1, 4, 31)));
    const auto a = call("get_news", news_args("ru", "", "[]"));
    ASSERT_TRUE(a.ok()) << a.json;
    const std::string expected = fmt::format(
        R"({{"items":[)"
        R"({{"id":7,"slug":"post-7","title":"Seven","description":"About 7","body":"Body 7","category":"updates",)"
        R"("creation_date":"2024-05-01T10:20:30.123Z","image":"{0}/uploads/seven.png"}},)"
        R"({{"id":8,"slug":"s8","title":"","description":"","body":"","category":"events","creation_date":"2024-06-01","image":null}},)"
        R"({{"id":9,"slug":"","title":"","description":"","body":"","category":"","creation_date":"","image":null}},)"
        R"({{"id":10,"slug":"","title":"","description":"","body":"","category":"","creation_date":"","image":null}},)"
        R"({{"id":11,"slug":"post-11","title":"Eleven","description":"About 11","body":"Body 11","category":"c",)"
        R"("creation_date":"2024-05-01T10:20:30.123Z","image":"{0}/uploads/a.png"}},)"
        R"({{"id":12,"slug":"post-12","title":"Twelve","description":"About 12","body":"Body 12","category":"c",)"
        R"("creation_date":"2024-05-01T10:20:30.123Z","image":"HTTPS://img.example/x.png"}},)"
        R"({{"id":13,"slug":"post-13","title":"Thirteen","description":"About 13","body":"Body 13","category":"c",)"
        R"("creation_date":"2024-05-01T10:20:30.123Z","image":"{0}/httpdocs/x.png"}},)"
        R"({{"id":14,"slug":"","title":"","description":"","body":"","category":"","creation_date":"","image":null}}],)"
        R"("page":1,"page_count":4,"total":31}})",
        cms);
    // Compared as one string, so the order of the keys counts too.
    EXPECT_EQ(a.json, expected);
}

TEST_F(News, ImageUrls) {
    const std::string base = fakes.cms.origin();
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", std::nullopt},
        {"https://img.example/a.png", "https://img.example/a.png"},
        {"http://img.example/a.png", "http://img.example/a.png"},
        {"HtTp://img.example/a.png", "HtTp://img.example/a.png"},
        {"/uploads/a.png", base + "/uploads/a.png"},
        {"uploads/a.png", base + "/uploads/a.png"},
        {"httpdocs/x.png", base + "/httpdocs/x.png"},
        {"http:/x.png", base + "/http:/x.png"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(build_image_url(url), expected) << url;
}

// A JSON body without posts gives an empty page even with status 404 or 500, while a body of the
// wrong shape fails even with a good status. The status shows up in the log but does not decide
// the result.
TEST_F(News, StatusIsNotJudgedButTheBodyIs) {
    LogCapture logs;
    fakes.news(Reply::json(R"({"error":{"status":404}})", 404));
    EXPECT_EQ(call("get_news", news_args("en", "", "[]")).json, R"({"items":[],"page":0,"page_count":0,"total":0})");
    // 24 is the length of the body registered above.
    EXPECT_EQ(logs.matching("[news] status=404 Not Found bytes=24").size(), 1u);
    EXPECT_EQ(logs.matching("[news] empty data; body head: {\"error\":{\"status\":404}}").size(), 1u);
    // Must be checked before the next call, which sends the same arguments and would log this line
    // a second time.
    EXPECT_EQ(logs.matching("[news] params page=2 page_size=12 locale=en search=\"\" categories=[]").size(), 1u);

    // A null meta, and below a null pagination, is read as zero pages.
    fakes.news(Reply::json(R"({"data":[],"meta":null})", 500));
    EXPECT_EQ(call("get_news", news_args("en", "", "[]")).json, R"({"items":[],"page":0,"page_count":0,"total":0})");
    fakes.news(Reply::json(R"({"data":[],"meta":{"pagination":null}})"));
    EXPECT_TRUE(call("get_news", news_args("en", "", "[]")).ok());

    // Null is not the same as absent here: a body without data passed above, but "data":null
    // fails, and so does a null category, although a missing one becomes an empty text.
    const char* broken[] = {
        R"({"data":null})",
        R"({"data":[{"attributes":{}}]})",                                  // no id
        R"({"data":[{"id":1,"attributes":{"category":null}}]})",            // a null text
        R"({"data":[{"id":1}]})",                                           // no attributes
        R"({"data":[],"data":[]})",                                         // a repeated key
        R"({"data":[{"id":1,"attributes":{"page":{"title":5}}}]})",
        "<html>maintenance</html>",
    };
    for (const char* body : broken) {
        fakes.news(Reply::json(body));
        const auto a = call("get_news", news_args("en", "", "[]"));
        EXPECT_FALSE(a.ok()) << body;
        // The log line repeats the error the caller gets, followed by the start of the body. The
        // bodies differ, so each line is found once although the log keeps growing.
        EXPECT_EQ(logs.matching(fmt::format("[news] parse failed: {} | head: {}", a.error_text(), body)).size(), 1u)
            << a.error_text();
    }
    // Quotes in the search come out escaped in the log and categories are separated by a comma and
    // a blank. Page 0 is passed on as given.
    const auto search = R"({"page":0,"pageSize":1,"locale":"en","search":"a \"q\"","categories":["x","y"]})";
    fakes.news_in("x,y", Reply::json("{}"));
    EXPECT_TRUE(call("get_news", search).ok());
    EXPECT_EQ(logs.matching(R"([news] params page=0 page_size=1 locale=en search="a \"q\"" categories=["x", "y"])")
                  .size(),
              1u);
}

TEST_F(News, WithoutAContentHostTheServiceIsNotConfigured) {
    wrenfold::config::origins::replace("backend_content", std::nullopt);
    EXPECT_EQ(call("get_news", news_args("en", "", "[]")).error_text(),
              "The service \"backend_content\" is not configured in this build");
    EXPECT_EQ(call("get_news_image", R"({"url":"http://127.0.0.1:9/a.png"})").error_text(),
              "news image host not allowed: 127.0.0.1");
}

// The cache files of distinct URLs and the host rule, in process.
TEST_F(News, ImageCacheFilesAndHosts) {
    const auto a = news_image_cache_path("http://h/a.png");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->parent_path().filename(), "news");
    EXPECT_EQ(a->parent_path().parent_path().filename(), "cache");
    // An empty URL still maps to a well-formed name, that of the hash of no bytes.
    EXPECT_EQ(news_image_cache_path("")->filename(), "cbf29ce484222325");
    const std::set<std::string> names = {
        a->filename().string(),
        news_image_cache_path("http://h/a.png?x=1")->filename().string(),
        news_image_cache_path("http://h/A.png")->filename().string(),
        news_image_cache_path("http://h/a.png/")->filename().string(),
    };
    // A query, a change of case and a trailing slash each lead to a file of their own; URLs are
    // hashed as written, not normalised.
    EXPECT_EQ(names.size(), 4u);
    for (const auto& n : names) EXPECT_EQ(n.size(), 16u);

    // The allowed host is that of the fake CMS. It is compared as text: localhost is refused
    // although it usually resolves to the same address.
    EXPECT_TRUE(image_host_allowed("127.0.0.1"));
    EXPECT_FALSE(image_host_allowed("127.0.0.2"));
    EXPECT_FALSE(image_host_allowed("localhost"));

    // A redirect to another host is not followed; nothing is stored.
    testing::social::ScriptedServer other("127.0.0.2");
    other.route("/x.png", Reply::text("elsewhere"));
    const std::string url = fakes.image("hop.png", Reply::redirect(302, other.url("/x.png")));
    EXPECT_EQ(call("get_news_image", json::to_text(std::map<std::string, std::string>{{"url", url}})).error_text(),
              "news image host not allowed: 127.0.0.2");
    EXPECT_TRUE(other.requests().empty());
    // Nothing is stored under the URL the caller asked for, although that URL itself was on an
    // allowed host.
    EXPECT_FALSE(std::filesystem::exists(*news_image_cache_path(url)));

    // A redirect on allowed hosts is followed.
    const std::string target = fakes.image("final.png", Reply::text("PNGDATA"));
    const std::string first = fakes.image("first.png", Reply::redirect(301, "/uploads/final.png"));
    const auto got = call("get_news_image", json::to_text(std::map<std::string, std::string>{{"url", first}}));
    // Stops here if the answer is an error, since the bytes read next would then mean nothing.
    ASSERT_EQ(got.kind, ipc::Answer::Kind::Bytes) << got.json;
    EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), "PNGDATA");
    // The image is stored under the URL that was asked for, not under the one the redirect led to,
    // so the next request for it hits the cache.
    EXPECT_EQ(testing::read_file(*news_image_cache_path(first)), "PNGDATA");

    // More than 10 MiB is refused and not stored.
    const std::string big = fakes.image("big.png", Reply::text(std::string(kMaxNewsImageBytes + 1, 'x')));
    const auto refused = call("get_news_image", json::to_text(std::map<std::string, std::string>{{"url", big}}));
    EXPECT_EQ(refused.error_text(), fmt::format("news image larger than {} bytes", kMaxNewsImageBytes));
    EXPECT_FALSE(std::filesystem::exists(*news_image_cache_path(big)));

    // A cache file larger than any stored image is not answered: the image
    // is fetched again and the file replaced.
    const std::string swollen = fakes.image("swollen.png", Reply::text("SMALL"));
    // Same size as the refused image above, but put straight on disk, because a download of that
    // size would not be stored.
    testing::write_file(*news_image_cache_path(swollen), std::string(kMaxNewsImageBytes + 1, 'x'));
    const auto refetched = call("get_news_image", json::to_text(std::map<std::string, std::string>{{"url", swollen}}));
    ASSERT_EQ(refetched.kind, ipc::Answer::Kind::Bytes) << refetched.json;
    EXPECT_EQ(std::string(refetched.bytes.begin(), refetched.bytes.end()), "SMALL");
    EXPECT_EQ(testing::read_file(*news_image_cache_path(swollen)), "SMALL");

    // A game directory that cannot hold the cache: the bytes still come back.
    const auto game_dir = a->parent_path().parent_path().parent_path();
    std::filesystem::create_directories(game_dir);
    // The cache folder exists from the steps above and has to go before a file can take its name.
    std::filesystem::remove_all(game_dir / "cache");
    testing::write_file(game_dir / "cache", "a file where a folder should be");
    const std::string plain = fakes.image("plain.png", Reply::text("P"));
    const auto uncached = call("get_news_image", json::to_text(std::map<std::string, std::string>{{"url", plain}}));
    ASSERT_EQ(uncached.kind, ipc::Answer::Kind::Bytes) << uncached.json;
    EXPECT_EQ(std::string(uncached.bytes.begin(), uncached.bytes.end()), "P");
    // Frees the name again, so that a later test can create the cache folder.
    std::filesystem::remove(game_dir / "cache");
}

}  // namespace
}  // namespace wrenfold::api::news_repository
