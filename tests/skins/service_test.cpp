/*
 * Checks the skins commands in process against a scripted server: what they send, how often they
 * try, what they answer, and which cached files they remove. Set-up seeds an account and points
 * the global skins address at the fixture's server; tear-down puts address, origins and account
 * back, because they outlive the test. A test registers its routes, calls a command by name and
 * then reads the server's request log. That log grows during a test, so tests that use a path
 * twice count from an earlier size or take the last entry.
 */
#include "skins/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/common_config.hpp"
#include "config/folders.hpp"
#include "config/origins.hpp"
#include "ipc/invoke.hpp"
#include "profile/skin_library/skin_library.hpp"
#include "support/http/environment.hpp"
#include "support/http/multipart.hpp"
#include "support/http/scripted_server.hpp"
#include "support/social/backend_fakes.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::skins {
namespace {

namespace fs = std::filesystem;
using config::common_config::COMMON_CONFIG;
using testing::http::CapturedRequest;
using testing::http::Reply;
using testing::http::ScriptedServer;

constexpr const char* kToken = "FAKETOKEN-skins-access";
constexpr const char* kPlayer = "7c1e2d3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
const std::string kBase = "/api/v1/skins/public/skins/";

// cape_url is pasted in as raw JSON, so a caller passes null or a string with its quotes. The key
// order matters too, because answers are compared with this text character by character.
std::string profile_json(std::string_view cape_url = "null") {
    return fmt::format(R"({{"id":"{}","name":"Fold","skin_url":"http://x/s.png","model":"slim","cape_url":{}}})",
                       kPlayer, cape_url);
}

class SkinsService : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::social::seed_backend_account(kToken);
        // The extra slashes are deliberate: the expected paths under kBase match only if the
        // service trims them.
        set_base(skins.origin() + "/api/v1/skins///");
        dir = std::make_unique<testing::TempDir>("skins-service");
    }
    void TearDown() override {
        set_base(std::nullopt);
        // Tests may replace the backend origin, which is global like the address above.
        config::origins::reset();
        testing::social::seed_signed_out();
    }
    static void set_base(std::optional<std::string> base) {
        COMMON_CONFIG->lock()->network_settings.skins_api_base_url = std::move(base);
    }
    static ipc::Answer call(std::string_view name, const std::string& args = "{}") { return ipc::invoke(name, args); }
    // Writes a file of exactly the given size and returns its path. Callers paste that path into
    // JSON unescaped.
    std::string file(const std::string& name, std::size_t size) const {
        const fs::path p = *dir / name;
        testing::write_file(p, std::string(size, 'x'));
        return p.string();
    }
    // One head and one cape texture, named after kPlayer, the id that profile_json also carries.
    static std::vector<fs::path> cache_files() {
        const fs::path cache = config::folders::FILE_UTIL->launcher_dir / "cache";
        return {cache / "heads" / (std::string(kPlayer) + "_64.png"),
                cache / "textures" / (std::string(kPlayer) + "_cape.png")};
    }
    static void write_caches() {
        for (const auto& f : cache_files()) testing::write_file(f, "old");
    }
    // True only while both files exist; one missing file is enough for false.
    static bool caches_present() {
        for (const auto& f : cache_files())
            if (!fs::exists(f)) return false;
        return true;
    }
    // A request without a Content-Type is parsed with an empty one instead of failing on the
    // missing header.
    static std::vector<testing::http::FormPart> parts_of(const CapturedRequest& r) {
        return testing::http::parse_multipart(r.header("Content-Type").value_or(""), r.body);
    }

    testing::http::NetworkReset network;
    ScriptedServer skins;
    // A pointer because the directory is made in SetUp, after the fixture itself.
    std::unique_ptr<testing::TempDir> dir;
};

TEST_F(SkinsService, EveryRequestHasItsMethodPathLabelTokenAndAttempts) {
    const std::string small = file("small.png", 10);
    // path is relative to kBase. label begins the error text and is compared only for commands
    // that are not retried, since the others succeed on their second try.
    struct Case {
        std::string command, args, method, path, label;
        bool retried;
    };
    // Reads and resets are tried twice, uploads once. Both resets stand before the uploads to the
    // same paths, and the form checks after the loop depend on that.
    const Case cases[] = {
        {"get_my_skin", "{}", "GET", "me", "skins: profile", true},
        {"reset_skin", "{}", "DELETE", "me/skin", "skins: reset skin", true},
        {"reset_cape", "{}", "DELETE", "me/cape", "skins: reset cape", true},
        {"get_player_skin", fmt::format(R"({{"uuid":"{}"}})", kPlayer), "GET", kPlayer, "skins: player skin", true},
        {"upload_skin", R"({"path":")" + small + R"(","model":"slim"})", "POST", "me/skin", "skins: upload skin", false},
        {"upload_cape", R"({"path":")" + small + R"("})", "POST", "me/cape", "skins: upload cape", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The first request is answered 503 and the next one 200, so a retried command succeeds
        // while an upload reports the 503. Routing again for each case starts the pair afresh.
        skins.route(kBase + c.path, {Reply::text("busy", 503), Reply::json(profile_json())});
        // Two cases share "me/skin": count only this case's requests.
        const std::size_t earlier = skins.requests(kBase + c.path).size();
        const auto answer = call(c.command, c.args);
        auto sent = skins.requests(kBase + c.path);
        // Drops the requests of earlier cases. For upload_skin these are the two tries of
        // reset_skin, which leaves one.
        sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(earlier));
        // Has to be an assertion: sent[1] is read below for the retried cases.
        ASSERT_EQ(sent.size(), c.retried ? 2u : 1u);
        for (const auto& r : sent) {
            EXPECT_EQ(r.method, c.method);
            EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
        }
        if (c.retried) {
            EXPECT_EQ(answer.json, profile_json());
            EXPECT_GE(sent[1].received - sent[0].received, std::chrono::milliseconds(900));
        } else {
            EXPECT_EQ(answer.error_text(), c.label + " failed: HTTP 503 Service Unavailable — busy");
        }
    }
    // The last request to this path is the upload. Its form has the model first and the file
    // second, and the file is sent as skin.png although it is small.png on disk.
    const auto skin_parts = parts_of(skins.requests(kBase + "me/skin").back());
    ASSERT_EQ(skin_parts.size(), 2u);
    EXPECT_EQ(skin_parts[0].name, "model");
    EXPECT_EQ(skin_parts[0].data, "slim");
    EXPECT_EQ(skin_parts[1].name, "file");
    EXPECT_EQ(skin_parts[1].file_name, "skin.png");
    EXPECT_EQ(skin_parts[1].content_type, "image/png");
    EXPECT_EQ(skin_parts[1].data, std::string(10, 'x'));
    // A cape has no model, so its form is the file alone.
    const auto cape_parts = parts_of(skins.requests(kBase + "me/cape").back());
    ASSERT_EQ(cape_parts.size(), 1u);
    EXPECT_EQ(cape_parts[0].name, "file");
    EXPECT_EQ(cape_parts[0].file_name, "cape.png");
}

TEST_F(SkinsService, SignedOutReadsAnswerNullAndChangesNeedSignIn) {
    testing::social::seed_signed_out();
    // Both reads answer null when signed out, without an error and, as the last check shows,
    // without a request.
    EXPECT_EQ(call("get_player_skin", fmt::format(R"({{"uuid":"{}"}})", kPlayer)).json, "null");
    EXPECT_EQ(call("get_my_skin").json, "null");
    // The file does not exist on purpose: getting the sign-in error instead of the unreadable one
    // shows that the account is checked before the file.
    const std::string missing = (*dir / "missing.png").string();
    EXPECT_EQ(call("upload_skin", R"({"path":")" + missing + R"(","model":"m"})").error_text(), kSignInRequired);
    EXPECT_EQ(call("upload_cape", R"({"path":")" + missing + R"("})").error_text(), kSignInRequired);
    EXPECT_EQ(call("reset_skin").error_text(), kSignInRequired);
    EXPECT_EQ(call("apply_saved_skin_to_wrenfold", R"({"skinId":"x","model":"m"})").error_text(), kSignInRequired);
    EXPECT_TRUE(skins.requests().empty());
}

TEST_F(SkinsService, FileSizeAndReadabilityAreCheckedBeforeAnyRequest) {
    skins.route(kBase + "me/skin", Reply::json(profile_json()));
    // The limit is 524288 bytes, 512 × 1024, and is inclusive: this file is sent and one byte more
    // is refused.
    const std::string limit = file("limit.png", 524288);
    const std::string over = file("over.png", 524289);
    EXPECT_EQ(call("upload_skin", R"({"path":")" + over + R"(","model":"m"})").error_text(), kTooLarge);
    EXPECT_EQ(call("upload_skin", R"({"path":")" + (*dir / "none").string() + R"(","model":"m"})").error_text(),
              kFileUnreadable);
    // A directory exists but cannot be read as a file, so it gets the same error as a missing
    // path.
    EXPECT_EQ(call("upload_skin", R"({"path":")" + dir->path().string() + R"(","model":"m"})").error_text(),
              kFileUnreadable);
    EXPECT_TRUE(skins.requests().empty());
    EXPECT_EQ(call("upload_skin", R"({"path":")" + limit + R"(","model":"m"})").json, profile_json());
    ASSERT_EQ(skins.requests().size(), 1u);
    // Part 0 is the model, so part 1 is the file, sent at its full size.
    EXPECT_EQ(parts_of(skins.requests()[0])[1].data.size(), 524288u);
}

// Checks first that a refused change leaves the cached files alone, then that an accepted one
// clears them. Were the order of removal and request swapped in the service, the refused half
// would fail.
TEST_F(SkinsService, EveryChangeForgetsThePlayersCachesOnlyOnSuccess) {
    const std::string small = file("small.png", 10);
    struct Case {
        std::string command, args, path;
    };
    const Case cases[] = {
        {"upload_skin", R"({"path":")" + small + R"(","model":"slim"})", "me/skin"},
        {"upload_cape", R"({"path":")" + small + R"("})", "me/cape"},
        {"reset_skin", "{}", "me/skin"},
        {"reset_cape", "{}", "me/cape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // A 400 is refused on the first try, so one answer is enough, for the resets too.
        skins.route(kBase + c.path, Reply::text("refused", 400));
        write_caches();
        EXPECT_FALSE(call(c.command, c.args).ok());
        EXPECT_TRUE(caches_present());
        // The caches are not written again: the check above has shown that both files are still
        // there.
        skins.route(kBase + c.path, Reply::json(profile_json()));
        EXPECT_TRUE(call(c.command, c.args).ok());
        EXPECT_FALSE(caches_present());
    }
}

// Covers the choice made after the skin upload. A saved cape file is uploaded; without one, a cape
// in the returned profile is removed; with neither, there is no second request. A failed cape step
// does not undo the skin: the answer is still a success and names the trouble in cape_error.
TEST_F(SkinsService, ApplyingASavedSkinPutsItsCapeOnOrTakesTheOldOneOff) {
    const std::string with_cape = profile_json(R"("http://x/c.png")");
    struct Case {
        std::string name;
        bool cape_file;
        std::string upload_reply;  // the skin upload's profile
        std::vector<Reply> cape_replies;
        std::vector<std::string> sent;  // method and path, in order
        std::string result;
    };
    const std::string applied_plain = R"({"profile":)" + profile_json() + R"(,"cape_error":null})";
    // When the cape step works, the result holds the profile it returned; when it fails, the one
    // from the skin upload. The subscription refusal has its own error key, and other failures
    // share capeFailed. The last case lists DELETE twice because a 500 is retried, whereas the 403
    // on an upload is sent once.
    const Case cases[] = {
        {"no cape anywhere", false, profile_json(), {}, {"POST me/skin"}, applied_plain},
        {"old cape taken off", false, with_cape, {Reply::json(profile_json())}, {"POST me/skin", "DELETE me/cape"},
         applied_plain},
        {"cape file uploaded", true, profile_json(), {Reply::json(with_cape)}, {"POST me/skin", "POST me/cape"},
         R"({"profile":)" + with_cape + R"(,"cape_error":null})"},
        {"cape needs a subscription", true, profile_json(),
         {Reply::text(R"({"error":"CAPE_REQUIRES_SUBSCRIPTION"})", 403)}, {"POST me/skin", "POST me/cape"},
         R"({"profile":)" + profile_json() + R"(,"cape_error":"skins.error.capeSubscription"})"},
        {"cape refused otherwise", false, with_cape, {Reply::text("gone", 500), Reply::text("gone", 500)},
         {"POST me/skin", "DELETE me/cape", "DELETE me/cape"},
         R"({"profile":)" + with_cape + R"(,"cape_error":"skins.error.capeFailed"})"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case starts with an empty log, so the whole log can be compared
        // with the expected list.
        ScriptedServer fresh;
        set_base(fresh.origin() + "/api/v1/skins");
        // Each case has its own saved id. With a shared one, the cape file written for an earlier
        // case would turn the last case's removal into an upload.
        const std::string id = "saved-" + std::to_string(++n);
        testing::write_file(profile::skin_library::saved_skin_path(id), "skin bytes");
        if (c.cape_file) testing::write_file(profile::skin_library::saved_cape_path(id), "cape bytes");
        fresh.route(kBase + "me/skin", Reply::json(c.upload_reply));
        // A case without cape answers leaves the path unrouted, since no request should reach it.
        if (!c.cape_replies.empty()) fresh.route(kBase + "me/cape", c.cape_replies);
        const auto answer = call("apply_saved_skin_to_wrenfold", R"({"skinId":")" + id + R"(","model":"classic"})");
        EXPECT_EQ(answer.json, c.result);
        std::vector<std::string> sent;
        // Reduces a request to the form of the table: POST and the path
        // /api/v1/skins/public/skins/me/skin become "POST me/skin".
        for (const auto& r : fresh.requests()) sent.push_back(r.method + " " + r.path.substr(kBase.size()));
        EXPECT_EQ(sent, c.sent);
        // The cape upload is the last request, and its form has a single part.
        if (c.cape_file) { EXPECT_EQ(parts_of(fresh.requests().back())[0].data, "cape bytes"); }
    }
    // A well-formed id without a saved file is reported as unreadable, while an id with a slash in
    // it is turned down with a different message.
    EXPECT_EQ(call("apply_saved_skin_to_wrenfold", R"({"skinId":"no-such","model":"m"})").error_text(),
              kFileUnreadable);
    EXPECT_EQ(call("apply_saved_skin_to_wrenfold", R"({"skinId":"a/b","model":"m"})").error_text(), "Скин не найден");
}

TEST_F(SkinsService, PlayerIdsStayOneSegmentAndFailuresAnswerNull) {
    // Routed under the encoded form: ../me/skin has to arrive as the one segment ..%2Fme%2Fskin
    // and not climb to another path.
    skins.route(kBase + "..%2Fme%2Fskin", Reply::json(profile_json()));
    EXPECT_EQ(call("get_player_skin", R"({"uuid":"../me/skin"})").json, profile_json());
    // A blank id answers null without a request, which is why three calls leave two entries in the
    // log.
    EXPECT_EQ(call("get_player_skin", R"({"uuid":" \t "})").json, "null");
    EXPECT_EQ(call("get_player_skin", R"({"uuid":"unknown"})").json, "null");  // 404
    const auto sent = skins.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, kBase + "..%2Fme%2Fskin");
    EXPECT_EQ(sent[1].path, kBase + "unknown");
}

TEST_F(SkinsService, ProfilesDecodeByTheirRecord) {
    // An unknown key is dropped and the missing skin_url and cape_url become null. A missing
    // model, below, is a decode error instead.
    skins.route(kBase + "me", Reply::json(R"({"id":"i","name":"n","model":"classic","extra":[1]})"));
    EXPECT_EQ(call("get_my_skin").json, R"({"id":"i","name":"n","skin_url":null,"model":"classic","cape_url":null})");
    skins.route(kBase + "me", Reply::json(R"({"id":"i","name":"n"})"));
    EXPECT_TRUE(call("get_my_skin").error_text().starts_with("Failed to parse skins: profile response (HTTP 200 OK)"));
}

TEST_F(SkinsService, WithoutABaseURLTheServiceIsNotConfigured) {
    set_base(std::nullopt);
    // Clearing the setting is not enough, because the service then derives its address from the
    // backend origin. Both have to be gone.
    config::origins::replace("backend", std::nullopt);
    EXPECT_NE(call("get_my_skin").error_text().find("not configured"), std::string::npos);
    // Looking up another player turns this failure into null, where the account's own profile
    // reports it.
    EXPECT_EQ(call("get_player_skin", fmt::format(R"({{"uuid":"{}"}})", kPlayer)).json, "null");
    set_base("");  // empty: the default, still none
    EXPECT_NE(call("reset_skin").error_text().find("not configured"), std::string::npos);
    // The setting is left as it is, so the origin alone now supplies the address, with the same
    // path under it.
    config::origins::replace("backend", skins.origin());
    skins.route(kBase + "me", Reply::json(profile_json()));
    EXPECT_EQ(call("get_my_skin").json, profile_json());  // the backend's own skins API
}

}  // namespace
}  // namespace wrenfold::skins
