// The backend access token over time: the validity margin, one refresh at a
// time, the pause after a failure, sign-out on an expired or rejected refresh
// token; and the adoption of a legacy "identity.json".

#include <gtest/gtest.h>

#include <filesystem>

#include "config/folders.hpp"
#include "ipc/invoke.hpp"
#include "platform/document/document.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/runtime/task.hpp"
#include "profile/profiles_manager.hpp"
#include "profile/wrenfold_profile.hpp"
#include "support/accounts/backend_fake.hpp"
#include "support/http/environment.hpp"
#include "support/log_capture.hpp"
#include "support/recording_window.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::profile {
namespace {

namespace pm = profiles_manager;
namespace wp = wrenfold_profile;
using testing::accounts::BackendFake;

// The fake accepts this token. Comparing the stored one with it tells whether a session was
// refreshed or left as it was.
constexpr std::string_view kSeedRefresh = "FAKETOKEN-seed-refresh";

// Drives the access token logic against a fake backend. Members are built in the order declared
// and destroyed in reverse, so the network reset is in place before the backend starts and
// outlasts it.
class WrenfoldUpkeep : public ::testing::Test {
  protected:
    // A signed-in backend account whose access token expires `access_in`
    // seconds from now.
    void seed(std::int64_t access_in, std::optional<std::int64_t> refresh_in = 86400, bool with_refresh = true) {
        // The account id is the one the backend knows, and the access token carries the same id. A
        // test may seed repeatedly, and each call puts a fresh session in place of the last.
        WrenfoldProfile p;
        p.username = "Seeded";
        p.unique_id = *Uuid::parse(backend.account_id());
        p.created_at = DateTime::now();
        p.session.access_token = BackendFake::token_for_subject(backend.account_id(), "seed");
        p.session.access_token_expires_at = DateTime::now().plus_seconds(access_in);
        if (with_refresh) p.session.refresh_token = std::string(kSeedRefresh);
        // Without a value the expiry stays unset, which is not the same as 0: that one gives a
        // refresh token that expires at once.
        if (refresh_in) p.session.refresh_token_expires_at = DateTime::now().plus_seconds(*refresh_in);
        backend.accept_refresh_token(std::string(kSeedRefresh));
        pm::store_wrenfold_profile(std::move(p));
        // Cleared last, so that a later look at the events shows only what happened after seeding.
        window->clear();
    }
    // Blocks until the coroutine is done. An empty result means that there is no usable token,
    // whether or not the account is still signed in.
    static std::optional<std::string> token() { return runtime::spawn(wp::access_token()).wait(); }

    testing::http::NetworkReset network;
    BackendFake backend;
    testing::ScopedRecordingWindow window;
    testing::LogCapture logs;
};

TEST_F(WrenfoldUpkeep, TheValidityMargin) {
    // A token needs more than 60 seconds left to be used as it is. 61 leaves one second for the
    // call itself; 60, seeded next, is already within the margin and leads to a request.
    seed(61);
    EXPECT_EQ(token(), BackendFake::token_for_subject(backend.account_id(), "seed"));
    EXPECT_EQ(backend.refresh_requests(), 0);

    seed(60);
    const auto refreshed = token();
    EXPECT_EQ(backend.refresh_requests(), 1);
    EXPECT_EQ(refreshed, backend.last_access_token());
    // Stored with every field from the reply; no announcement of a refresh.
    const auto stored = pm::wrenfold_profile();
    EXPECT_EQ(stored->session.access_token, refreshed);
    // The backend hands out a new refresh token with each refresh, and that one must replace the
    // old one in the store.
    EXPECT_NE(stored->session.refresh_token, std::string(kSeedRefresh));
    EXPECT_TRUE(window->events().empty());
    EXPECT_EQ(wp::live_access_token(), refreshed);
}

TEST_F(WrenfoldUpkeep, AnExpiredRefreshTokenSignsOutWithoutARequest) {
    // The access token ran out ten seconds ago and the refresh token expires at the moment of
    // seeding, so by the time of the call neither is valid.
    seed(-10, 0);
    EXPECT_FALSE(token());
    EXPECT_EQ(backend.refresh_requests(), 0);
    EXPECT_FALSE(wp::is_signed_in());
    // One event with a null account tells the window about the sign-out.
    EXPECT_EQ(window->payloads("wrenfold:changed"), std::vector<std::string>{"null"});
    EXPECT_EQ(logs.matching("wrenfold: refresh token expired, signing out").size(), 1u);
}

TEST_F(WrenfoldUpkeep, RejectionSignsOutAndOtherFailuresPauseRefreshing) {
    struct Case {
        std::uint16_t status;
        bool signed_out;
    };
    // Only 400, 401 and 403 say that the refresh token itself is bad. The other statuses may pass,
    // so the session is kept for them.
    for (const Case c : {Case{401, true}, Case{400, true}, Case{403, true}, Case{402, false}, Case{404, false},
                         Case{500, false}}) {
        SCOPED_TRACE(c.status);
        // The time of the last failure outlives the round. Left in place, it would hold back the
        // request that the next case expects.
        wp::TEST_set_last_refresh_failure(std::nullopt);
        seed(-10);
        backend.fail_refresh_with(c.status);
        // The backend counts requests over all the rounds, so each round measures from its own
        // start.
        const int before = backend.refresh_requests();
        EXPECT_FALSE(token());
        EXPECT_EQ(backend.refresh_requests(), before + 1);
        EXPECT_EQ(wp::is_signed_in(), !c.signed_out);
        if (c.signed_out) {
            EXPECT_EQ(window->payloads("wrenfold:changed"), std::vector<std::string>{"null"});
            continue;
        }
        // Kept with its old tokens; for the next 60 seconds nobody asks again.
        EXPECT_EQ(pm::wrenfold_profile()->session.refresh_token, std::string(kSeedRefresh));
        EXPECT_TRUE(window->events().empty());
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(token());
        EXPECT_EQ(backend.refresh_requests(), before + 1);
        // Once the pause is over the next caller tries again.
        backend.fail_refresh_with(std::nullopt);
        // Moves the failure 61 seconds into the past, just beyond the pause, so the test need not
        // wait for it. The backend must be working again first, or this attempt would start a new
        // pause.
        wp::TEST_set_last_refresh_failure(DateTime::now().plus_seconds(-61));
        const auto again = token();
        EXPECT_EQ(again, backend.last_access_token());
        EXPECT_EQ(backend.refresh_requests(), before + 2);
    }
    EXPECT_EQ(logs.matching("wrenfold: refresh token rejected, signing out: Wrenfold account failed: HTTP 401").size(),
              1u);
    EXPECT_EQ(logs.matching("wrenfold: token refresh failed, keeping the session: Wrenfold account failed: HTTP 500")
                  .size(),
              1u);
}

TEST_F(WrenfoldUpkeep, AReplyThatIsNoTokenReplyKeepsTheSession) {
    seed(-10);
    backend.edit_token_replies([](std::string body) {
        // The searched text is 25 characters long with its opening quote, so the position is that
        // of the first character of the date. Everything up to the closing quote is replaced, and
        // the reply stays valid JSON with a date that cannot be read.
        const auto at = body.find("\"refreshTokenExpiresAt\":\"") + 25;
        return body.replace(at, body.find('"', at) - at, "next tuesday");
    });
    EXPECT_FALSE(token());
    // A reply that makes no sense says nothing about the refresh token, so it counts as a failure
    // that may pass and not as a rejection.
    EXPECT_TRUE(wp::is_signed_in());
    EXPECT_EQ(pm::wrenfold_profile()->session.refresh_token, std::string(kSeedRefresh));
    EXPECT_EQ(logs.matching("wrenfold: token refresh failed, keeping the session: Failed to parse").size(), 1u);
}

TEST_F(WrenfoldUpkeep, ConcurrentCallersShareOneRefresh) {
    seed(-10);
    // Keeps the first refresh under way long enough for the other callers to arrive and wait for
    // it.
    backend.delay_refresh(std::chrono::milliseconds(300));
    std::vector<runtime::Task<std::optional<std::string>>> callers;
    for (int i = 0; i < 4; ++i) callers.push_back(runtime::spawn(wp::access_token()));
    std::vector<std::optional<std::string>> tokens;
    for (auto& c : callers) tokens.push_back(c.wait());
    EXPECT_EQ(backend.refresh_requests(), 1);
    // The callers that waited get the new token as well, not an empty answer.
    for (const auto& t : tokens) EXPECT_EQ(t, backend.last_access_token());
}

TEST_F(WrenfoldUpkeep, WithoutARefreshTokenThereIsNothingToDo) {
    seed(-10, std::nullopt, false);
    // Asked twice to show that the first call leaves no trace: no request, no sign-out and no log
    // line about a failure.
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(token());
    EXPECT_EQ(backend.refresh_requests(), 0);
    EXPECT_TRUE(wp::is_signed_in());
    EXPECT_TRUE(logs.matching("wrenfold:").empty());
    // The command answers the account all the same.
    EXPECT_NE(ipc::invoke("wrenfold_account").json.find("\"nickname\":\"Seeded\""), std::string::npos);
}

TEST_F(WrenfoldUpkeep, ASignOutDuringARefreshStands) {
    seed(-10);
    backend.delay_refresh(std::chrono::milliseconds(500));
    auto refreshing = runtime::spawn(wp::access_token());
    // Waits up to 6000 × 5 ms, or 30 seconds, for the request to arrive. The sign-out then falls
    // in the half second for which the reply is held back.
    for (int i = 0; i < 6000 && backend.refresh_requests() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(ipc::invoke("wrenfold_logout").ok());
    // The refresh itself succeeds, but its account is gone by then, so the caller gets no token
    // and nothing is stored.
    EXPECT_FALSE(refreshing.wait());
    EXPECT_FALSE(wp::is_signed_in());
    // Reads the accounts from disk again, which shows that the late reply did not bring the
    // session back in the file either.
    pm::TEST_reload();
    EXPECT_FALSE(wp::is_signed_in());
}

TEST_F(WrenfoldUpkeep, TheAccountCommandSignsOutARejectedSession) {
    seed(-10);
    backend.fail_refresh_with(401);
    // The command refreshes the expired token before it answers, so the rejection already shows in
    // this reply and not just in the next one.
    EXPECT_EQ(ipc::invoke("wrenfold_account").json, "null");
    EXPECT_FALSE(wp::is_signed_in());
}

// ---- identity.json ----------------------------------------------------------

class LegacySession : public ::testing::Test {
  protected:
    // The account list as it is at start, before each test writes its file.
    void SetUp() override { (void)pm::wrenfold_profile(); }
    static std::filesystem::path identity() { return config::folders::FILE_UTIL->launcher_dir / "identity.json"; }
    static std::filesystem::path profiles() { return config::folders::FILE_UTIL->launcher_dir / "profiles.json"; }
    // The account id that goes into the tokens built below. The old file has no field for it, so
    // an adopted account gets its id from the access token.
    static std::string id() { return "3b0f6c2e-8d41-4a7e-9f15-c2d7e86a0b94"; }

    testing::ScopedRecordingWindow window;
    testing::LogCapture logs;
};

TEST_F(LegacySession, AUsableSessionIsAdoptedSavedAndTheFileRemoved) {
    // Remembered to show that adopting a session adds an account without making it the selected
    // one.
    const Uuid selected = pm::current_profile().unique_id();
    const std::string access = BackendFake::token_for_subject(id(), "legacy");
    // The expiry is written with an offset of three hours: midnight at +03:00 is 21:00 UTC on the
    // day before, the value checked below. The null email and the unknown key must not get in the
    // way.
    testing::write_file(identity(), fmt::format(R"({{"nickname":"Old","access_token":"{}",)"
                                                R"("access_token_expires_at":"2020-01-01T00:00:00+03:00",)"
                                                R"("email":null,"extra":[1]}})",
                                                access));
    // Adoption is part of loading the accounts, so a reload stands in for a new start of the
    // launcher.
    pm::TEST_reload();
    EXPECT_FALSE(std::filesystem::exists(identity()));
    const auto adopted = pm::wrenfold_profile();
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->username, "Old");
    EXPECT_EQ(adopted->unique_id.to_string(), id());
    EXPECT_EQ(adopted->session.access_token, access);
    EXPECT_EQ(adopted->session.access_token_expires_at, DateTime::parse("2019-12-31T21:00:00Z"));
    EXPECT_FALSE(adopted->session.refresh_token);
    EXPECT_FALSE(adopted->email);
    EXPECT_EQ(pm::current_profile().unique_id(), selected);
    EXPECT_TRUE(window->events().empty());
    EXPECT_EQ(logs.matching("profiles: adopted the Wrenfold session from identity.json").size(), 1u);
    // The old file has been removed, so the token must be in the saved account list by now or the
    // session would be lost.
    EXPECT_NE(testing::read_file(profiles()).find(access), std::string::npos);
    // Its token has expired and there is no refresh token: no usable token.
    EXPECT_FALSE(runtime::spawn(wrenfold_profile::access_token()).wait());
    EXPECT_TRUE(wrenfold_profile::is_signed_in());
}

TEST_F(LegacySession, UnusableFilesAreDroppedAndNothingIsAdopted) {
    struct Case {
        std::string name, content;
        bool warns;
    };
    const std::string access = BackendFake::token_for_subject(id(), "legacy");
    // Content that cannot be read as a session gives a warning. The last three can be read but
    // lack something needed, a nickname, an access token or a token with an account id in it, and
    // are dropped without one.
    const std::vector<Case> cases = {
        {"not JSON", "{identity", true},
        {"a key twice", R"({"nickname":"a","nickname":"b"})", true},
        {"a bad date", R"({"nickname":"a","access_token_expires_at":"soon"})", true},
        {"an array", R"(["a"])", true},
        {"no nickname", R"({"access_token":")" + access + "\"}", false},
        {"no access token", R"({"nickname":"a","refresh_token":"r"})", false},
        {"no account id", R"({"nickname":"a","access_token":"opaque"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log goes on over all the cases, so each is judged by how much the count grows: by
        // one with a warning, by none without.
        const std::size_t warnings = logs.matching("is unreadable").size();
        testing::write_file(identity(), c.content);
        pm::TEST_reload();
        EXPECT_FALSE(std::filesystem::exists(identity()));
        EXPECT_FALSE(pm::wrenfold_profile());
        EXPECT_EQ(logs.matching("is unreadable").size(), warnings + (c.warns ? 1 : 0));
    }
    // Four of the seven cases warn, and each warning names the full path of the file.
    EXPECT_EQ(logs.matching(fmt::format("wrenfold: {} is unreadable (", identity().string())).size(), 4u);
    EXPECT_TRUE(logs.matching("adopted").empty());
}

TEST_F(LegacySession, NoFileNoTrace) {
    pm::TEST_reload();
    EXPECT_FALSE(pm::wrenfold_profile());
    // A start without the old file is the normal case and must not leave a line in the log.
    EXPECT_TRUE(logs.matching("wrenfold").empty());
    EXPECT_TRUE(logs.matching("identity").empty());
}

TEST_F(LegacySession, TheFileStaysUntilTheAccountIsSaved) {
    testing::write_file(identity(),
                        fmt::format(R"({{"nickname":"Old","access_token":"{}"}})",
                                    BackendFake::token_for_subject(id(), "legacy")));
    // The document cannot be written: its temporary file's place is taken by a folder.
    const auto blocker = paths::temp_replacing_extension(profiles());
    // The folder inside makes the blocking one non-empty, so a plain remove of a leftover
    // temporary file cannot clear it away.
    std::filesystem::create_directories(blocker / "in-the-way");
    pm::TEST_reload();
    // The old file is the only copy of the session while the save fails, so it stays, and the
    // account is not kept in memory either.
    EXPECT_TRUE(std::filesystem::exists(identity()));
    EXPECT_FALSE(pm::wrenfold_profile());
    EXPECT_EQ(logs.matching("profiles: could not save the Wrenfold session from identity.json").size(), 1u);

    std::filesystem::remove_all(blocker);
    // With the folder gone, the next load finds the old file and adopts it after all; only then is
    // the file removed.
    pm::TEST_reload();
    EXPECT_FALSE(std::filesystem::exists(identity()));
    ASSERT_TRUE(pm::wrenfold_profile());
    EXPECT_EQ(pm::wrenfold_profile()->username, "Old");
}

}  // namespace
}  // namespace wrenfold::profile
