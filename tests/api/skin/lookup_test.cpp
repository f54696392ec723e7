/*
 * Checks the lookup from a player name to its textures, which takes two requests: the name gives
 * an id, and the id gives a session profile whose base64 property holds the textures document. The
 * fixture points both steps at one loopback server and replaces the cache clock with a time the
 * tests move forward, so expiry is reached without waiting. What was cached is judged mostly by
 * counting the requests that reached the server. The last test covers the rewriting of texture
 * URLs, which needs no server.
 */
#include <gtest/gtest.h>

#include "api/skin/skin.hpp"
#include "config/common_config.hpp"
#include "platform/base64/base64.hpp"
#include "support/http/environment.hpp"
#include "support/http/run.hpp"
#include "support/http/scripted_server.hpp"

namespace wrenfold::api::skin {
namespace {

using namespace std::chrono_literals;
using wrenfold::config::common_config::COMMON_CONFIG;
using testing::http::Reply;
using testing::http::run;
using testing::http::ScriptedServer;

// Builds the decoded textures document. The cape is written first, so the skin needs a leading
// comma just when both are asked for; with timestamp false the field is missing altogether, not
// null.
std::string textures_json(bool skin, bool cape, bool timestamp = true) {
    std::string list;
    if (cape) list += R"("CAPE":{"url":"https://textures.minecraft.net/texture/cape1"})";
    if (skin)
        list += std::string(cape ? "," : "") +
                R"("SKIN":{"url":"https://textures.minecraft.net/texture/skin1","metadata":{"model":"slim"}})";
    return R"({"profileId":"abc","profileName":"Steve",)" + std::string(timestamp ? R"("timestamp":1700000000000,)" : "") +
           R"("textures":{)" + list + "}}";
}

// The value goes in as it is, so a test can pass text that is not valid base64. The property name
// can be varied because the lookup is expected to work whatever it is called.
std::string session_reply(const std::string& value, const std::string& property = "textures") {
    return R"({"id":"abc","name":"Steve","profileActions":[],"properties":[{"name":")" + property +
           R"(","value":")" + value + R"("}]})";
}

class SkinLookup : public ::testing::Test {
  protected:
    void SetUp() override {
        auto config = COMMON_CONFIG->lock();
        // One base ends in two slashes and the other in one, so the request targets checked later
        // cover both forms.
        config->network_settings.mojang_api_base_url = server_.origin() + "//";
        config->network_settings.mojang_session_base_url = server_.origin() + "/";
        // The lambda holds its own copy of the shared pointer, so it sees each change made through
        // *now_ and does not depend on the fixture object staying alive.
        TEST_replace_profile_cache_clock([now = now_] { return *now; });
    }
    void TearDown() override {
        // The replaced clock is not part of the fixture, so it has to be put back or later tests
        // would run on a frozen time.
        TEST_replace_profile_cache_clock([] { return std::chrono::steady_clock::now(); });
    }
    // Gives any name the same id, abc, so all names share one session route and a later call sets
    // new replies for it. With several session replies they are used up in order: the first lookup
    // meets the first, the next one the second.
    void answer(const std::string& name, std::vector<Reply> session) {
        server_.route("/users/profiles/minecraft/" + name, Reply::json(R"({"id":"abc","name":"Steve"})"));
        server_.route("/session/minecraft/profile/abc", std::move(session));
    }
    // Returns the error text of a lookup, or "(found)" when it succeeds, so a comparison with an
    // expected message fails visibly instead of passing on an unexpected success.
    std::string failure(const std::string& name) {
        try {
            run(resolve_textures(name));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(found)";
    }
    std::size_t requests() const { return server_.requests().size(); }
    // Looks straight into the cache map, without a request. It says that an entry exists, not that
    // it is still fresh, and the key has to be the lowercase name.
    bool remembered(const std::string& key) { return PROFILE_CACHE.lock()->entries.contains(key); }

    testing::http::NetworkReset network_;
    ScriptedServer server_;
    std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
};

// The hour is a half-open range: at 3599 seconds the entry still answers, at exactly 3600 it has
// expired.
TEST_F(SkinLookup, NamesDifferingInCaseShareOneLookupForAnHour) {
    answer("StEvE", {Reply::json(session_reply(base64::encode(textures_json(true, true)), "anything"))});
    const Textures first = run(resolve_textures("StEvE"));
    EXPECT_EQ(first.textures.skin->url, "https://textures.minecraft.net/texture/skin1");
    EXPECT_EQ(first.textures.skin->metadata->model, "slim");
    EXPECT_EQ(first.timestamp, 1700000000000u);
    const Textures second = run(resolve_textures("STEVE"));
    EXPECT_EQ(second, first);
    // Two requests for two lookups: the first spent one on the id and one on the profile, the
    // second spent none.
    ASSERT_EQ(requests(), 2u);
    // The trailing slashes of the bases are gone, the name is as first typed.
    EXPECT_EQ(server_.requests()[0].target, "/users/profiles/minecraft/StEvE");
    EXPECT_EQ(server_.requests()[1].target, "/session/minecraft/profile/abc?unsigned=false");
    *now_ += 3599s;
    run(resolve_textures("steve"));
    EXPECT_EQ(requests(), 2u);
    *now_ += 1s;
    EXPECT_EQ(failure("steve"), kNotFound);  // asked again; the fake knows only "StEvE"
    // One more and not two, because the lookup stops when the name is not found and does not go on
    // to the session server.
    EXPECT_EQ(requests(), 3u);
}

// A miss is cached under the same lowercase key as a hit but for a shorter time: at exactly 300
// seconds the name is asked for again.
TEST_F(SkinLookup, MissesAreRememberedForFiveMinutes) {
    server_.route("/users/profiles/minecraft/nobody", Reply::status(404));
    EXPECT_EQ(failure("nobody"), kNotFound);
    EXPECT_EQ(failure("Nobody"), kNotFound);
    EXPECT_EQ(requests(), 1u);
    *now_ += 300s;
    EXPECT_EQ(failure("nobody"), kNotFound);
    EXPECT_EQ(requests(), 2u);

    // A cape without a skin is a miss too; so is a blank 200.
    answer("caped", {Reply::json(session_reply(base64::encode(textures_json(false, true))))});
    EXPECT_EQ(failure("caped"), kNotFound);
    EXPECT_EQ(failure("caped"), kNotFound);
    server_.route("/users/profiles/minecraft/blank", Reply::text(" \n"));
    EXPECT_EQ(failure("blank"), kNotFound);
    EXPECT_TRUE(remembered("blank"));
}

TEST_F(SkinLookup, OtherFailuresStoreNothingAndKeepAStaleEntry) {
    answer("alex", {Reply::json(session_reply(base64::encode(textures_json(true, false)))), Reply::status(503)});
    run(resolve_textures("alex"));
    *now_ += 3600s;
    // The entry is exactly an hour old, so it no longer answers, and the session route has moved
    // on to its second reply, the 503.
    const std::string status = failure("alex");
    EXPECT_TRUE(status.starts_with("Player profile lookup failed: HTTP 503")) << status;
    // The expired result must survive the failed refresh: an error neither removes it nor
    // overwrites it with a miss.
    EXPECT_TRUE(PROFILE_CACHE.lock()->entries.at("alex").cached);
    const auto before = requests();
    failure("alex");
    EXPECT_EQ(requests(), before + 3);  // asked again: one lookup, two attempts at the session

    // These replies arrive with a good status but cannot be used. Unlike a miss they must leave no
    // cache entry, or a passing fault of the server would hide a player for minutes.
    const struct {
        const char* name;
        std::string reply;
        std::string error;
    } cases[] = {
        {"noprops", R"({"id":"abc","name":"S","profileActions":[],"properties":[]})", "empty properties array"},
        {"notime", session_reply(base64::encode(textures_json(true, false, false))), "missing field `timestamp`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.name, {Reply::json(c.reply)});
        const std::string error = failure(c.name);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_FALSE(remembered(c.name));
    }
}

// Base64 adds padding just when the input length is not a multiple of 3, so a document of 300
// bytes would leave nothing to strip and would decode. One added space makes it 301, and the
// encoded text then ends in two equals signs. Trailing white space does not change the JSON.
TEST_F(SkinLookup, MissingPaddingIsInvalidPadding) {
    std::string document = textures_json(true, false);
    while (document.size() % 3 == 0) document += ' ';  // a length that needs padding
    std::string value = base64::encode(document);
    while (value.back() == '=') value.pop_back();
    answer("pad", {Reply::json(session_reply(value))});
    EXPECT_EQ(failure("pad"), "Invalid padding");
    EXPECT_FALSE(remembered("pad"));
}

// Bytes of the session server that do not decode are its answer that does
// not read, about that server: the page must not blame the player's input.
TEST_F(SkinLookup, AProfileThatDoesNotDecodeIsTheSessionServersUnreadableAnswer) {
    // An empty error means that the message is not compared, just the class. In "ab$d" the dollar
    // sign is byte 36 at offset 2, and "YWJj" is already a complete group, so the equals sign
    // after it is one too many.
    const struct {
        const char* name;
        std::string reply;
        std::string error;
    } cases[] = {
        {"stray", session_reply("ab$d"), "Invalid symbol 36, offset 2."},
        {"cut", session_reply("YWJj="), ""},
        {"notjson", session_reply(base64::encode("not a document")), ""},
        {"notime", session_reply(base64::encode(textures_json(true, false, false))), ""},
        {"noprops", R"({"id":"abc","name":"S","profileActions":[],"properties":[]})",
         "empty properties array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.name, {Reply::json(c.reply)});
        try {
            run(resolve_textures(c.name));
            ADD_FAILURE() << "found";
        } catch (const Error& e) {
            if (!c.error.empty()) {
                EXPECT_EQ(e.what(), c.error);
            }
            // The class names the host without its port, although the server's origin includes
            // one.
            EXPECT_EQ(e.error_class(), (ErrorClass{ErrorKind::Unreadable, 0, "127.0.0.1"}));
        }
    }
}

// A slash inside a name becomes %2F, so it cannot start a new path segment. Dots are kept within a
// longer segment, but a name that is just ".." is written %2E%2E, since a bare ".." would mean the
// parent path.
TEST_F(SkinLookup, NamesAndIdsTravelAsOneEscapedSegment) {
    server_.route("/users/profiles/minecraft/a%20b%2F..", Reply::status(404));
    server_.route("/users/profiles/minecraft/%2E%2E", Reply::status(404));
    EXPECT_EQ(failure("a b/.."), kNotFound);
    EXPECT_EQ(failure(".."), kNotFound);
    // Both names end in a 404 at the first step, so there is one request for each.
    EXPECT_EQ(requests(), 2u);
    EXPECT_EQ(server_.requests("/users/profiles/minecraft/a%20b%2F..").size(), 1u);
    EXPECT_EQ(server_.requests("/users/profiles/minecraft/%2E%2E").size(), 1u);
}

// A base that is unset and one that is empty both leave the URL as it was. Otherwise the base
// loses its trailing slashes and takes the place of the origin, while path and query are kept.
TEST(TexturesUrl, OnlyTheHttpsOriginIsRewrittenAndOnlyWhenSet) {
    testing::http::NetworkReset network;
    const std::string real = "https://textures.minecraft.net/texture/ab?x=1";
    EXPECT_EQ(rewrite_textures_url(real), real);
    COMMON_CONFIG->lock()->network_settings.mojang_textures_base_url = "";
    EXPECT_EQ(rewrite_textures_url(real), real);
    COMMON_CONFIG->lock()->network_settings.mojang_textures_base_url = "http://mirror.test/tx//";
    // The origin is matched at the start of the URL and with its exact case. In the last case the
    // second occurrence, inside the query, therefore stays untouched.
    const struct {
        std::string in, out;
    } cases[] = {
        {real, "http://mirror.test/tx/texture/ab?x=1"},
        {"http://textures.minecraft.net/texture/ab", "http://textures.minecraft.net/texture/ab"},
        {"https://TEXTURES.minecraft.net/texture/ab", "https://TEXTURES.minecraft.net/texture/ab"},
        {"https://other.example/texture/ab", "https://other.example/texture/ab"},
        {"https://textures.minecraft.net/a?u=https://textures.minecraft.net/b",
         "http://mirror.test/tx/a?u=https://textures.minecraft.net/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_textures_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace wrenfold::api::skin
