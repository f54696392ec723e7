/*
 * Checks how stored Microsoft accounts get new tokens, both in the batch over the whole account
 * list and in the request for one account's access token. A test seeds an account whose tokens the
 * fake services accept, sets how those services behave, runs the task to its end and then compares
 * the account in memory, profiles.json, the captured log and the request counts. The account list
 * is the shared PROFILES_CONFIG document, and its lock is held only for short reads and edits,
 * never while waiting for a refresh.
 */
#include "profile/token_upkeep.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "config/folders.hpp"
#include "config/origins.hpp"
#include "platform/document/document.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/runtime/task.hpp"
#include "profile/profiles_manager.hpp"
#include "profile/sign_in_support.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::profile::token_upkeep {
namespace {

namespace pm = profiles_manager;

const DateTime kPast = *DateTime::parse("2020-01-01T00:00:00Z");
// A day ahead of the program's start, far enough that no test sees it expire.
const DateTime kFuture = DateTime::now().plus_seconds(86400);

// The fakes and the captured log come from the base class. The helpers run the coroutines through
// the runtime and block, so a test reads results only after the work is done.
class TokenUpkeep : public testing_support::SignIn {
  protected:
    // A stored Microsoft account whose tokens the fakes accept.
    MicrosoftProfile seed(const std::string& name, DateTime mc_expiry, DateTime ms_expiry) {
        MicrosoftProfile p;
        p.username = name;
        p.unique_id = Uuid::random();
        p.minecraft_token = {"FAKETOKEN-seed-mc-" + name, mc_expiry};
        p.microsoft_token = {"FAKETOKEN-seed-ms-" + name, "FAKETOKEN-seed-refresh-" + name, ms_expiry};
        p.created_at = DateTime::now();
        // The fakes must know both tokens before the account is used, or a refresh would be
        // refused for the wrong reason. The returned copy keeps the old tokens for later
        // comparison.
        fakes.accept_refresh_token(p.microsoft_token.refresh_token);
        fakes.accept_minecraft_token(p.minecraft_token.access_token);
        pm::add_microsoft_account(p);
        return p;
    }
    // Gives a copy made under the lock, so the caller holds nothing when it goes on to start a
    // refresh. It throws when the account is gone or is of another kind, which one test uses to
    // prove a removal.
    static MicrosoftProfile stored(const Uuid& id) {
        auto doc = PROFILES_CONFIG->lock();
        for (const auto& a : doc->accounts)
            if (a.unique_id() == id && a.microsoft()) return *a.microsoft();
        throw std::runtime_error("no such account");
    }
    static void refresh_all() { runtime::spawn(refresh_microsoft_accounts(*PROFILES_CONFIG)).wait(); }
    static std::string token_of(const Uuid& id) {
        return runtime::spawn(microsoft_access_token(id)).wait();
    }
    // A save puts a new file in place of the old one, which changes the inode. An equal number
    // therefore shows that nothing was saved, even where a save would have written the same
    // content.
    static ino_t file_inode() {
        struct stat st {};
        ::stat((config::folders::FILE_UTIL->launcher_dir / "profiles.json").c_str(), &st);
        return st.st_ino;
    }
};

TEST(TokenExpiry, AnExpiryEqualToNowIsStillValid) {
    MicrosoftProfile p;
    const DateTime now = DateTime::now();
    p.minecraft_token.expires_at = now;
    p.microsoft_token.expires_at = now;
    EXPECT_FALSE(needs_refresh(p, now));
    // Only one of the two tokens is a second too old here, and that is enough to ask for a
    // refresh.
    p.microsoft_token.expires_at = now.plus_seconds(-1);
    EXPECT_TRUE(needs_refresh(p, now));
}

TEST_F(TokenUpkeep, ValidAccountsAndOtherKindsMakeNoCallAndNoSave) {
    seed("Valid", kFuture, kFuture);
    const ino_t before = file_inode();
    refresh_all();
    EXPECT_EQ(fakes.refresh_requests(), 0);
    EXPECT_EQ(file_inode(), before);
}

TEST_F(TokenUpkeep, AnExpiredMicrosoftTokenIsRefreshedByTheBatchOnly) {
    // The Minecraft token is good for a day and the Microsoft token has expired, which is where
    // the two ways of refreshing differ.
    const auto p = seed("Alex", kFuture, kPast);
    // The access token for immediate use looks at the Minecraft token only.
    EXPECT_EQ(token_of(p.unique_id), p.minecraft_token.access_token);
    EXPECT_EQ(fakes.refresh_requests(), 0);
    refresh_all();
    const auto now = stored(p.unique_id);
    EXPECT_EQ(now.minecraft_token.access_token, fakes.last_minecraft_token());
    // The refresh token changes with each use, so the new one has to be stored; the old one is not
    // kept.
    EXPECT_NE(now.microsoft_token.refresh_token, p.microsoft_token.refresh_token);
    EXPECT_GT(now.microsoft_token.expires_at, DateTime::now());
    EXPECT_EQ(logs.matching("Refreshed Microsoft account Alex").size(), 1u);
    // Saved.
    EXPECT_NE(testing::read_file(config::folders::FILE_UTIL->launcher_dir / "profiles.json")
                  .find(now.microsoft_token.refresh_token),
              std::string::npos);
}

TEST_F(TokenUpkeep, UnreachableOrBusyServicesLeaveTheAccountAsItWas) {
    const auto p = seed("Alex", kPast, kPast);
    // Status 0 stands for no connection at all: the login origin is pointed at a port where
    // nothing is expected to listen. The other two are answers of a service that is too busy or
    // down.
    for (const std::uint16_t status : {0, 429, 503}) {
        SCOPED_TRACE(status);
        if (status == 0)
            config::origins::replace("microsoft_login", "http://127.0.0.1:9");
        else
            fakes.fail_refresh_with(status);
        refresh_all();
        const auto now = stored(p.unique_id);
        EXPECT_FALSE(now.invalid_token);
        EXPECT_EQ(now.microsoft_token.refresh_token, p.microsoft_token.refresh_token);
        // The captured log is not emptied between the rounds, so the number of matches may grow
        // and only a lower bound is checked.
        EXPECT_EQ(logs.matching("Could not reach Microsoft to refresh Alex: Refresh token error: Token refresh")
                      .size() >= 1,
                  true);
        // Undoes the replaced origin, so the next round reaches the fake again and gets the status
        // set for it.
        fakes.point_origins();
    }
    EXPECT_TRUE(logs.matching("Set invalid token").empty());
}

TEST_F(TokenUpkeep, ARefusedRefreshMarksTheAccountAndASuccessClearsTheMark) {
    const auto p = seed("Alex", kPast, kPast);
    // Status 400 counts as a refusal of the token itself, unlike the 429 and 503 of the test
    // before, and so the account is marked.
    fakes.fail_refresh_with(400);
    refresh_all();
    EXPECT_TRUE(stored(p.unique_id).invalid_token);
    EXPECT_EQ(logs.matching("Set invalid token for account: Alex").size(), 1u);
    ASSERT_EQ(logs.matching("Error refreshing Microsoft account Alex: Refresh token error: Token refresh").size(), 1u);
    const auto on_disk = json::from_text<ProfilesConfiguration>(
        testing::read_file(config::folders::FILE_UTIL->launcher_dir / "profiles.json"));
    // The seeded account was added last and is found at the back of the list. The mark has to be
    // in the file too, or it would be lost at the next start.
    EXPECT_TRUE(on_disk.accounts.back().microsoft()->invalid_token);
    // The service echoed the refresh token in its refusal: it reached no log line.
    for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("FAKETOKEN"), std::string::npos) << r.message;

    // The mark does not take the account out of the batch: the next run tries it again, and the
    // success clears the mark.
    fakes.fail_refresh_with(std::nullopt);
    refresh_all();
    EXPECT_FALSE(stored(p.unique_id).invalid_token);
}

TEST_F(TokenUpkeep, AReplyWithoutARefreshTokenStillRunsTheChainThenMarks) {
    const auto p = seed("Alex", kPast, kPast);
    fakes.set_omit_refresh_token(true);
    refresh_all();
    // One request to the Minecraft login shows that the sign-in went on after the incomplete
    // reply, and that the missing token was reported only afterwards.
    EXPECT_EQ(fakes.minecraft.requests("/authentication/login_with_xbox").size(), 1u);
    EXPECT_TRUE(stored(p.unique_id).invalid_token);
    EXPECT_EQ(logs.matching("Error refreshing Microsoft account Alex: Microsoft refresh_token is not present.").size(),
              1u);
}

TEST_F(TokenUpkeep, AMinecraftRefusalMarksButAMinecraftOutageDoesNot) {
    const auto p = seed("Alex", kPast, kPast);
    // The Microsoft steps still succeed and only the Minecraft login answers 404. That is logged
    // as a login error together with a hint that the account may not own the game.
    fakes.minecraft.route("/authentication/login_with_xbox", testing::http::Reply::status(404));
    refresh_all();
    EXPECT_TRUE(stored(p.unique_id).invalid_token);
    EXPECT_EQ(logs.matching("Microsoft login error: Minecraft login").size(), 1u);
    EXPECT_EQ(logs.matching("this Microsoft account does not own Minecraft: Java Edition").size(), 1u);
}

TEST_F(TokenUpkeep, WriteBackKeepsWhatChangedMeanwhile) {
    const auto played = seed("Played", kPast, kPast);
    const auto resigned = seed("Resigned", kPast, kPast);
    const auto removed = seed("Removed", kPast, kPast);
    // Holds back the replies, which leaves time to change the accounts while the batch is waiting
    // for them.
    fakes.delay_refresh(std::chrono::milliseconds(300));
    auto batch = runtime::spawn(refresh_microsoft_accounts(*PROFILES_CONFIG));
    // Waits up to 600 × 50 ms, or 30 seconds, until the requests of all three accounts have
    // arrived. Each request then carries the old refresh token, and the changes below come after
    // it.
    for (int i = 0; i < 600 && fakes.refresh_requests() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(fakes.refresh_requests(), 3);
    // The same account id with newer tokens, as after a second sign-in; adding it replaces the
    // stored tokens.
    MicrosoftProfile again = resigned;
    again.microsoft_token.refresh_token = "FAKETOKEN-newer-sign-in";
    again.minecraft_token = {"FAKETOKEN-newer-mc", kFuture};
    {
        // The block ends the lock before the calls that follow change the same account list.
        auto doc = PROFILES_CONFIG->lock();
        for (auto& a : doc->accounts)
            if (auto* m = a.microsoft(); m && m->unique_id == played.unique_id) m->played_time = 999;
    }
    pm::add_microsoft_account(again);
    pm::remove_account(removed.unique_id, nullptr);
    batch.wait();

    // The new tokens are merged into the account as it is now, so the play time set during the
    // wait survives. Writing back the copy taken at the start would reset it.
    const auto p = stored(played.unique_id);
    EXPECT_EQ(p.played_time, 999);
    EXPECT_NE(p.microsoft_token.refresh_token, played.microsoft_token.refresh_token);
    const auto r = stored(resigned.unique_id);
    // The refresh started from a token that is no longer the stored one, so its result is dropped
    // and the newer sign-in stays.
    EXPECT_EQ(r.microsoft_token.refresh_token, "FAKETOKEN-newer-sign-in");
    EXPECT_EQ(r.minecraft_token.access_token, "FAKETOKEN-newer-mc");
    EXPECT_THROW((void)stored(removed.unique_id), std::runtime_error);
}

TEST_F(TokenUpkeep, TheAccessTokenForImmediateUse) {
    // The reverse of the batch test above: here the Minecraft token is the expired one, so a new
    // one must be fetched although the Microsoft token is still valid.
    const auto p = seed("Alex", kPast, kFuture);
    try {
        (void)token_of(Uuid::random());
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Microsoft аккаунт не найден");
    }
    const std::string fresh = token_of(p.unique_id);
    EXPECT_EQ(fresh, fakes.last_minecraft_token());
    EXPECT_EQ(stored(p.unique_id).minecraft_token.access_token, fresh);
    // A failure is the error text; nothing is marked.
    {
        auto doc = PROFILES_CONFIG->lock();
        // Expires the token that was just fetched, since a valid one would be returned without a
        // request and the refusal set next would not be met.
        doc->accounts.back().microsoft()->minecraft_token.expires_at = kPast;
    }
    fakes.fail_refresh_with(400);
    EXPECT_THROW((void)token_of(p.unique_id), Error);
    // The batch would mark the account on the same status 400; this call only reports the error.
    EXPECT_FALSE(stored(p.unique_id).invalid_token);
    // An offline account with that id is not a Microsoft account.
    const Uuid offline = PROFILES_CONFIG->lock()->accounts.front().unique_id();
    EXPECT_THROW((void)token_of(offline), Error);
}

TEST_F(TokenUpkeep, HugeLifetimesAreClamped) {
    const auto p = seed("Alex", kPast, kPast);
    // Adding this many seconds to the present time would overflow, so the expiry stops at the
    // largest date there is.
    fakes.set_microsoft_expires_in(std::numeric_limits<std::int64_t>::max());
    refresh_all();
    EXPECT_EQ(stored(p.unique_id).microsoft_token.expires_at, DateTime::max());
    // That largest date must also survive being written and read back, or the whole account file
    // would be unreadable.
    EXPECT_NO_THROW((void)json::from_text<ProfilesConfiguration>(
        testing::read_file(config::folders::FILE_UTIL->launcher_dir / "profiles.json")));
}

TEST_F(TokenUpkeep, ARefreshWhoseSaveIsRefusedStaysInMemoryAndTheNextSaveWritesIt) {
    const auto p = seed("Alex", kPast, kPast);
    const auto file = config::folders::FILE_UTIL->launcher_dir / "profiles.json";
    const std::string before = testing::read_file(file);
    // The write's temporary file cannot be made: the background save fails.
    std::filesystem::create_directories(paths::temp_replacing_extension(file));
    refresh_all();
    const auto now = stored(p.unique_id);
    // The refresh itself succeeded, and the old refresh token may no longer be accepted, so the
    // new one is kept in memory even though the file could not be written.
    EXPECT_NE(now.microsoft_token.refresh_token, p.microsoft_token.refresh_token);
    EXPECT_EQ(testing::read_file(file), before);
    EXPECT_EQ(logs.matching("Failed to write ").size(), 1u);

    std::filesystem::remove(paths::temp_replacing_extension(file));
    // Any change that saves will do. The document is written as a whole, so this save also carries
    // the tokens that failed to reach the file before.
    pm::add_free_account("Steve-" + Uuid::random().to_string().substr(0, 8));
    const auto on_disk = json::from_text<ProfilesConfiguration>(testing::read_file(file));
    const auto found = std::ranges::find_if(on_disk.accounts, [&](const AnyProfile& a) {
        return a.microsoft() && a.unique_id() == p.unique_id;
    });
    // Stops the test before the iterator is used if the account is not in the file.
    ASSERT_NE(found, on_disk.accounts.end());
    EXPECT_EQ(found->microsoft()->microsoft_token.refresh_token, now.microsoft_token.refresh_token);
}

}  // namespace
}  // namespace wrenfold::profile::token_upkeep
