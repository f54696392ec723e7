/*
 * Checks how account records, and the document that holds them, turn into JSON text and back.
 * Three compact account texts are the shared input: tests parse them or edited copies, then
 * compare the text written back, the fields read or the exception thrown. Several checks compare
 * text exactly, so key order, spacing and date form in those constants are part of what is tested.
 */
#include <gtest/gtest.h>

#include <regex>

#include "platform/json/codec.hpp"
#include "profile/model.hpp"

namespace wrenfold::profile {
namespace {

// Later tests edit this text by character offset and by searching for pieces such as 42, so a
// change here can break those edits. The milliseconds in created_at check that a fraction survives
// being written back.
constexpr std::string_view kFree =
    R"({"type":"Free","username":"Steve","unique_id":"11111111-2222-4333-8444-555555555555","played_time":42,)"
    R"("created_at":"2025-03-01T09:15:02.123Z","last_played":null})";
constexpr std::string_view kMicrosoft =
    R"({"type":"Microsoft","username":"Alex","unique_id":"5f1c9a3e-2b7d-4e61-9c08-7a3d2e4f6b10",)"
    R"("minecraft_token":{"access_token":"mc-secret","expires_at":"2025-03-02T09:15:02Z"},)"
    R"("microsoft_token":{"access_token":"ms-secret","refresh_token":"refresh-secret",)"
    R"("expires_at":"2025-03-01T10:15:02Z"},"skins":[{"id":null,"state":"ACTIVE","url":"http://s/1",)"
    R"("variant":"SLIM"}],"invalid_token":false,"played_time":0,"created_at":"2025-03-01T09:15:02Z",)"
    R"("last_played":"2025-03-05T20:00:00Z"})";
// The access token is null but a refresh token is present, so the session is not empty and its key
// must be written back, nulls included.
constexpr std::string_view kBackend =
    R"({"type":"Wrenfold","username":"nick","unique_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","played_time":5,)"
    R"("created_at":"2025-03-01T09:15:02Z","last_played":null,"email":"n@example.org",)"
    R"("session":{"access_token":null,"access_token_expires_at":null,"refresh_token":"backend-secret",)"
    R"("refresh_token_expires_at":"2025-04-01T00:00:00Z"}})";

// Doubled braces are literal braces for fmt. The selected id is valid whatever account is put in,
// so a failed read is due to the account.
std::string doc_with(std::string_view account) {
    return fmt::format(R"({{"accounts":[{}],"current_profile":"11111111-2222-4333-8444-555555555555"}})", account);
}

TEST(AccountRecords, EveryKindWritesBackAsRead) {
    for (const auto text : {kFree, kMicrosoft, kBackend}) {
        const auto account = json::from_text<AnyProfile>(text);
        EXPECT_EQ(json::to_text(account), text);
    }
    const std::string doc = fmt::format(R"({{"accounts":[{},{},{}],"current_profile":"{}"}})", kFree, kMicrosoft,
                                        kBackend, "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(json::to_text(json::from_text<ProfilesConfiguration>(doc)), doc);
}

TEST(AccountRecords, ReadingIsLenientOnlyWhereTheFormatSays) {
    // "type" anywhere, extra keys dropped, offsets converted, missing last_played.
    const auto a = json::from_text<AnyProfile>(
        R"({"username":"Steve","extra":[1],"unique_id":"{11111111-2222-4333-8444-555555555555}","type":"Free",)"
        R"("played_time":1,"created_at":"2025-03-01T11:15:02+02:00"})");
    // The braces around the id are dropped, 11:15:02+02:00 becomes 09:15:02Z by taking off two
    // hours, and the absent last_played is written as null.
    EXPECT_EQ(json::to_text(a),
              R"({"type":"Free","username":"Steve","unique_id":"11111111-2222-4333-8444-555555555555",)"
              R"("played_time":1,"created_at":"2025-03-01T09:15:02Z","last_played":null})");
    // A backend account without a session reads with an empty one and writes without the key.
    const auto b = json::from_text<AnyProfile>(
        R"({"type":"Wrenfold","username":"n","unique_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","played_time":0,)"
        R"("created_at":"2025-03-01T09:15:02Z"})");
    EXPECT_TRUE(b.wrenfold()->session.empty());
    // Leaving the key out matters because a null session is refused on reading, as the next test
    // shows.
    EXPECT_EQ(json::to_text(b).find("session"), std::string::npos);
}

TEST(AccountRecords, ABadAccountFailsTheWholeDocument) {
    const std::string ms(kMicrosoft);
    // Erases one exact piece from a copy of the Microsoft text. ASSERT cannot be used in a lambda
    // that returns a string, so a missing piece is reported by EXPECT and the erase at npos then
    // throws.
    const auto without = [&](std::string_view key_and_value) {
        std::string s = ms;
        const auto at = s.find(key_and_value);
        EXPECT_NE(at, std::string::npos) << key_and_value;
        s.erase(at, key_and_value.size());
        return s;
    };
    // Offset 9 with length 4 is the word Free, so that entry shows the kind is case-sensitive.
    // Offset 1 with length 13 is the whole type pair, replaced by two of them.
    const std::string bad[] = {
        R"("not an account")",
        R"(null)",
        R"({"username":"x"})",
        fmt::format("{}", std::string(kFree).replace(9, 4, "free")),
        fmt::format("{}", std::string(kFree).replace(1, 13, R"("type":"Free","type":"Free")")),
        without(R"("skins":[{"id":null,"state":"ACTIVE","url":"http://s/1","variant":"SLIM"}],)"),
        without(R"("invalid_token":false,)"),
        R"({"type":"Wrenfold","username":"n","unique_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
        R"("played_time":0,"created_at":"2025-03-01T09:15:02Z","session":null})",
        std::string(kFree).replace(std::string(kFree).find("42"), 2, "\"42\""),
        std::string(kFree).replace(std::string(kFree).find("11111111-2222"), 4, "zzzz"),
        std::string(kFree).replace(std::string(kFree).find("2025-03-01T09"), 10, "01.03.2025"),
    };
    for (const auto& account : bad)
        EXPECT_THROW((void)json::from_text<ProfilesConfiguration>(doc_with(account)), json::Error) << account;
    // Without last_played a Microsoft account still reads.
    EXPECT_FALSE(json::from_text<AnyProfile>(without(R"(,"last_played":"2025-03-05T20:00:00Z")")).microsoft()->last_played);
}

TEST(AccountRecords, MissingDocumentKeysComeFromAFreshDefault) {
    const auto empty = json::from_text<ProfilesConfiguration>("{}");
    ASSERT_EQ(empty.accounts.size(), 1u);
    EXPECT_EQ(empty.accounts[0].unique_id(), empty.current_profile);
    const auto only_accounts = json::from_text<ProfilesConfiguration>(fmt::format(R"({{"accounts":[{}]}})", kFree));
    ASSERT_EQ(only_accounts.accounts.size(), 1u);
    // The absent key was filled from a default document, so the selected id belongs to that
    // document's own account and names none in this list.
    EXPECT_NE(only_accounts.current_profile, only_accounts.accounts[0].unique_id());
}

TEST(AccountRecords, DefaultOfflineNameAndAuthProfiles) {
    const std::regex name("Wrenguest_[0-9A-F]{6}");
    for (int i = 0; i < 50; ++i) {
        const FreeProfile p = FreeProfile::make_default();
        EXPECT_TRUE(std::regex_match(p.username, name)) << p.username;
        // The high half of byte 6 holds the UUID version; 4 means a random one.
        EXPECT_EQ(p.unique_id.bytes[6] >> 4, 4);
        EXPECT_EQ(p.played_time, 0);
        EXPECT_FALSE(p.last_played);
        // An offline account has no token, so its id text takes that place.
        EXPECT_EQ(p.auth_profile().access_token, p.unique_id.to_string());
    }
    // The null access token in the session comes out as an empty string, not as an error.
    EXPECT_EQ(json::from_text<AnyProfile>(kBackend).auth_profile().access_token, "");
    const auto ms = json::from_text<AnyProfile>(kMicrosoft).auth_profile();
    EXPECT_EQ(ms.access_token, "mc-secret");
    EXPECT_EQ(ms.username, "Alex");
}

TEST(AccountRecords, TheOutgoingFormCarriesNoTokenOrSession) {
    for (const auto text : {kMicrosoft, kBackend}) {
        const std::string out = json::to_text(json::from_text<AnyProfile>(text).outgoing());
        for (const char* secret : {"mc-secret", "ms-secret", "refresh-secret", "backend-secret", "\"session\""})
            EXPECT_EQ(out.find(secret), std::string::npos) << out;
        // Still an account of the same shape, readable as before.
        EXPECT_NO_THROW((void)json::from_text<AnyProfile>(out));
    }
    const std::string out = json::to_text(json::from_text<AnyProfile>(kMicrosoft).outgoing());
    // The Minecraft token's expiry time stays in the outgoing form, although the token text is
    // gone.
    EXPECT_NE(out.find(R"("expires_at":"2025-03-02T09:15:02Z")"), std::string::npos);
}

}  // namespace
}  // namespace wrenfold::profile
