/*
 * Drives the account skin and cape commands through ipc::invoke against a fake Minecraft services
 * server, then compares the captured request, the command's answer and the state of two cache
 * files. The first two tests need no server: they feed JSON text to the profile reader and to the
 * function that picks the textures. The fixture registers one account with unexpired tokens, so
 * its commands can go straight to the services with a known bearer token. Origins and the account
 * list are shared by the process, so they are set up before each fixture test and put back after
 * it.
 */
#include "profile/account_skins.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/folders.hpp"
#include "config/origins.hpp"
#include "ipc/invoke.hpp"
#include "profile/profiles_manager.hpp"
#include "profile/skin_library/skin_library.hpp"
#include "support/accounts/microsoft_fakes.hpp"
#include "support/http/environment.hpp"
#include "support/http/multipart.hpp"
#include "support/social/backend_fakes.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::profile::account_skins {
namespace {

namespace fs = std::filesystem;
namespace pm = profiles_manager;
using wrenfold::model::mojang_account_info::MojangAccountInfo;
using testing::http::CapturedRequest;
using testing::http::Reply;

// An expiry long gone: an account seeded with it has to refresh its tokens before a command can
// reach the services.
const DateTime kPast = *DateTime::parse("2020-01-01T00:00:00Z");

class AccountSkins : public ::testing::Test {
  protected:
    // The account list is emptied first, so that leftovers of another test cannot be found, and
    // the origins point at the fakes before any command runs. The expiry lies 86400 seconds, one
    // day, ahead, which keeps the refresh out of these tests.
    void SetUp() override {
        testing::social::seed_signed_out();
        fakes.point_origins();
        account = seed("Alex", DateTime::now().plus_seconds(86400));
    }
    void TearDown() override {
        config::origins::reset();
        testing::social::seed_signed_out();
    }

    // Registers an account and returns the same data for the test to compare with. The one expiry
    // goes to both the Minecraft and the Microsoft token, so the account is either wholly fresh or
    // wholly expired; the random id keeps several seeded accounts apart.
    MicrosoftProfile seed(const std::string& name, DateTime mc_expiry) {
        MicrosoftProfile p;
        p.username = name;
        p.unique_id = Uuid::random();
        p.minecraft_token = {"FAKETOKEN-mc-" + name, mc_expiry};
        p.microsoft_token = {"FAKETOKEN-ms-" + name, "FAKETOKEN-refresh-" + name, mc_expiry};
        p.created_at = DateTime::now();
        pm::add_microsoft_account(p);
        return p;
    }
    std::string id() const { return account.unique_id.to_string(); }
    // Built from the test's own copy of the account, so it matches a request only while the stored
    // token has not been refreshed.
    std::string bearer() const { return "Bearer " + account.minecraft_token.access_token; }

    // Every request the services fake got, but the sign-in chain's.
    std::vector<CapturedRequest> requests() const {
        // The server keeps its requests for the whole test, so this list grows with each command;
        // a caller that wants only the latest ones has to cut off the earlier ones.
        std::vector<CapturedRequest> out;
        for (auto& r : fakes.minecraft.requests())
            if (r.path != "/authentication/login_with_xbox") out.push_back(r);
        return out;
    }
    // A cached head and texture of the account, to see whether a command forgot them.
    static std::vector<fs::path> cache_files(const std::string& uuid) {
        // The file names use the hyphenated form of the id. They have to be the names the commands
        // remove, or the checks after a successful change would still find both files.
        const fs::path cache = config::folders::FILE_UTIL->launcher_dir / "cache";
        return {cache / "heads" / (uuid + "_64.png"), cache / "textures" / (uuid + "_skin.png")};
    }
    void write_caches() const {
        for (const auto& f : cache_files(id())) testing::write_file(f, "old");
    }
    // True only while both files exist; one missing file is enough for false.
    bool caches_present() const {
        for (const auto& f : cache_files(id()))
            if (!fs::exists(f)) return false;
        return true;
    }

    // Declared before the fakes, so it is constructed before their servers and destroyed after
    // them.
    testing::http::NetworkReset network;
    testing::accounts::MicrosoftFakes fakes;
    MicrosoftProfile account;
};

// Goes the whole way from reply text to chosen textures, so the cases below cover the JSON reader
// together with the choice.
SkinTextures textures_from(std::string_view reply) {
    return textures_of(json::from_text<MojangAccountInfo>(reply));
}

TEST(SkinTexturesOf, ChoosesSkinVariantAndCapes) {
    // Cut off right after "skins": so that each case supplies the array, optional further keys and
    // the closing brace.
    const std::string head = R"({"id":"5f1c9a3e2b7d4e619c087a3d2e4f6b10","name":"P","skins":)";
    struct Case {
        std::string skins_and_capes;
        std::string expected;
    };
    // The variant is compared without regard to case but not trimmed: "sLiM" gives slim, "slim "
    // gives classic, as do null and a missing variant. Of the four capes in the last case, the
    // first has no id and the second no url, so both are dropped. The other two come out with
    // lower-case hyphenated ids, and only the one with the exact state "ACTIVE" is active.
    const Case cases[] = {
        {R"([]})", R"({"skin_url":null,"variant":"classic","capes":[]})"},
        {R"([],"capes":null})", R"({"skin_url":null,"variant":"classic","capes":[]})"},
        // No ACTIVE: the first; lower-case "active" does not count.
        {R"([{"url":"a","state":"active","variant":"SLIM"},{"url":"b","state":"INACTIVE"}]})",
         R"({"skin_url":"a","variant":"slim","capes":[]})"},
        // The first ACTIVE of several.
        {R"([{"url":"a"},{"url":"b","state":"ACTIVE","variant":"slim "},{"url":"c","state":"ACTIVE","variant":"slim"}]})",
         R"({"skin_url":"b","variant":"classic","capes":[]})"},
        {R"([{"url":"a","state":"ACTIVE","variant":"sLiM","extra":1}]})",
         R"({"skin_url":"a","variant":"slim","capes":[]})"},
        {R"([{"url":"a","variant":null}],"capes":[{"url":"u1"},{"id":"0A1B2C3D4E5F60718293A4B5C6D7E8F9"},)"
         R"({"id":"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f0}","url":"u2","state":"ACTIVE","alias":"Migrator"},)"
         R"({"id":"0A1B2C3D4E5F60718293A4B5C6D7E8F1","url":"u3","state":"active"}]})",
         R"({"skin_url":"a","variant":"classic","capes":[)"
         R"({"id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f0","url":"u2","alias":"Migrator","active":true},)"
         R"({"id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f1","url":"u3","alias":null,"active":false}]})"},
    };
    // Comparing the written text also pins the order of the keys and that absent values appear as
    // null.
    for (const auto& c : cases) EXPECT_EQ(json::to_text(textures_from(head + c.skins_and_capes)), c.expected) << c.skins_and_capes;
}

TEST(MojangAccountInfoReading, SkinsAreWrittenWithEveryKeyAndBadRepliesFail) {
    // The id may carry the urn:uuid: prefix and upper-case digits, or have no hyphens at all as in
    // the skin; both are read into the same hyphenated lower-case form.
    const auto info = json::from_text<MojangAccountInfo>(
        R"({"id":"urn:uuid:5F1C9A3E-2B7D-4E61-9C08-7A3D2E4F6B10","name":"P","skins":[{"url":"u","id":"5f1c9a3e2b7d4e619c087a3d2e4f6b10"}]})");
    EXPECT_EQ(info.id.to_string(), "5f1c9a3e-2b7d-4e61-9c08-7a3d2e4f6b10");
    EXPECT_EQ(json::to_text(info.skins.front()),
              R"({"id":"5f1c9a3e-2b7d-4e61-9c08-7a3d2e4f6b10","state":null,"url":"u","variant":null})");
    EXPECT_EQ(wrenfold::model::mojang_account_info::debug_text(info.skins.front()),
              R"(MojangSkin { id: 5f1c9a3e-2b7d-4e61-9c08-7a3d2e4f6b10, state: None, url: "u", variant: None })");
    // One defect for each reply: no name, a malformed id, a skin without url, a repeated key, and
    // a cape whose id is no UUID. That last cape also lacks a url, but the capes above show that a
    // missing url alone still reads.
    for (const char* bad : {R"({"id":"5f1c9a3e2b7d4e619c087a3d2e4f6b10","skins":[]})",
                            R"({"id":"not-a-uuid","name":"P","skins":[]})",
                            R"({"id":"5f1c9a3e2b7d4e619c087a3d2e4f6b10","name":"P","skins":[{"state":"ACTIVE"}]})",
                            R"({"id":"5f1c9a3e2b7d4e619c087a3d2e4f6b10","name":"P","name":"Q","skins":[]})",
                            R"({"id":"5f1c9a3e2b7d4e619c087a3d2e4f6b10","name":"P","skins":[],"capes":[{"id":"x"}]})"})
        EXPECT_THROW(json::from_text<MojangAccountInfo>(bad), json::Error) << bad;
}

TEST_F(AccountSkins, GetTexturesReadsTheProfileAndForgetsNothing) {
    // The skin has no variant and the reply no capes; the answer fills in "classic" and an empty
    // list.
    fakes.minecraft.route("/minecraft/profile",
                          Reply::json(R"({"id":")" + id() + R"(","name":"Alex","skins":[{"url":"s","state":"ACTIVE"}]})"));
    write_caches();
    // The id is sent without hyphens here, while the account was stored under a UUID value, so the
    // lookup must not depend on the spelling.
    const auto answer = ipc::invoke("account_get_textures", R"({"uuid":")" + account.unique_id.to_simple() + R"("})");
    ASSERT_TRUE(answer.ok()) << answer.json;
    EXPECT_EQ(answer.json, R"({"skin_url":"s","variant":"classic","capes":[]})");
    // An ASSERT, because the checks below index the first request.
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].method, "GET");
    EXPECT_EQ(requests()[0].header("Authorization"), bearer());
    EXPECT_TRUE(caches_present());

    // The new route takes the place of the earlier one. Its reply has no name, so reading fails
    // although the status is 200, and the error text has to carry that status.
    fakes.minecraft.route("/minecraft/profile", Reply::json(R"({"id":")" + id() + R"(","skins":[]})"));
    const auto bad = ipc::invoke("account_get_textures", R"({"uuid":")" + id() + R"("})");
    EXPECT_TRUE(bad.error_text().starts_with("Failed to parse Fetch Minecraft profile response (HTTP 200 OK): "))
        << bad.error_text();
}

TEST_F(AccountSkins, ChangesSendTheirRequestsAndForgetTheCachesOnSuccessOnly) {
    const testing::TempDir dir("account-skins");
    // The length is given because the text holds a zero byte: 1 + 15 characters + 1 zero = 17.
    // Without it the string would end before the zero, and the upload check would not show that
    // such bytes survive.
    const std::string png("\x89PNG not checked\0", 17);
    testing::write_file(dir / "skin.png", png);
    // Stored under the id that apply_saved_skin is given below, with the same bytes as the other
    // file, so both uploads share one set of checks.
    testing::write_file(profile::skin_library::saved_skin_path("saved-1"), png);
    // args holds only what follows the uuid in the argument object, label is the start of the
    // failure text, and the body "multipart" is a marker for the checks by parts rather than a
    // literal body.
    struct Case {
        std::string command, args, method, path, label, body;
    };
    // The three account_set_cape cases tell null, absent and empty apart: null and a missing
    // capeId both clear the cape with DELETE, while an empty string is still an id and is sent
    // with PUT.
    const Case cases[] = {
        {"account_set_skin", R"("skin":"https://x/s.png","variant":"slim")", "POST", "/minecraft/profile/skins",
         "Set skin", R"({"url":"https://x/s.png","variant":"slim"})"},
        {"account_upload_skin", R"("filePath":")" + (dir / "skin.png").string() + R"(","variant":"classic")", "POST",
         "/minecraft/profile/skins", "Upload skin", "multipart"},
        {"apply_saved_skin", R"("skinId":"saved-1","variant":"classic")", "POST", "/minecraft/profile/skins",
         "Upload skin", "multipart"},
        {"account_reset_skin", "", "DELETE", "/minecraft/profile/skins/active", "Reset skin", ""},
        {"account_set_cape", R"("capeId":null)", "DELETE", "/minecraft/profile/capes/active", "Clear cape", ""},
        {"account_set_cape", "", "DELETE", "/minecraft/profile/capes/active", "Clear cape", ""},
        {"account_set_cape", R"("capeId":"")", "PUT", "/minecraft/profile/capes/active", "Set cape",
         R"({"capeId":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        // The comma is added only when there are further arguments; account_reset_skin gets just
        // the uuid, with no trailing comma that would make the JSON invalid.
        const std::string args = R"({"uuid":")" + id() + "\"" + (c.args.empty() ? "" : "," + c.args) + "}";
        for (const bool succeed : {false, true}) {
            // Counts the requests of earlier passes, which are cut from the list after the command
            // so that only its own are left.
            const std::size_t before = requests().size();
            fakes.minecraft.route(c.path, succeed ? Reply::json(R"({"ignored":true})") : Reply::text("nope", 400));
            // Written anew for each pass, since the success pass of the previous case has removed
            // them.
            write_caches();
            const auto answer = ipc::invoke(c.command, args);
            auto sent = requests();
            sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].method, c.method);
            EXPECT_EQ(sent[0].path, c.path);
            EXPECT_EQ(sent[0].header("Authorization"), bearer());
            // A multipart body is split by a boundary taken from the Content-Type header, so it is
            // compared part by part instead of as text.
            if (c.body == "multipart") {
                const auto parts =
                    testing::http::parse_multipart(sent[0].header("Content-Type").value_or(""), sent[0].body);
                ASSERT_EQ(parts.size(), 2u);
                EXPECT_EQ(parts[0].name, "variant");
                EXPECT_EQ(parts[0].data, "classic");
                EXPECT_EQ(parts[1].name, "file");
                EXPECT_EQ(parts[1].file_name, "skin.png");
                EXPECT_EQ(parts[1].content_type, "image/png");
                EXPECT_EQ(parts[1].data, png);
            } else {
                EXPECT_EQ(sent[0].body, c.body);
            }
            if (succeed) {
                // The body of a successful reply is not passed on: the command answers null even
                // though the services sent an object.
                EXPECT_EQ(answer.json, "null") << answer.json;
                EXPECT_FALSE(caches_present());
            } else {
                // The label, the status and the reply's own text make up the error, for example
                // "Set skin failed: HTTP 400 Bad Request — nope".
                EXPECT_EQ(answer.error_text(), c.label + " failed: HTTP 400 Bad Request — nope");
                EXPECT_TRUE(caches_present());
            }
        }
    }
}

TEST_F(AccountSkins, ArgumentAccountAndFileFailuresSendNothing) {
    const testing::TempDir dir("account-skins-fail");
    const std::string missing = (dir / "missing.png").string();
    // A well-formed id that belongs to no registered account.
    const std::string other = Uuid::random().to_string();
    struct Case {
        std::string command, args, error;
    };
    // Cases with two faults show which check comes first. account_upload_skin with an unknown
    // account and a missing file reports the account ("Microsoft account not found"), but
    // apply_saved_skin with an unknown account and the id "a/b" reports the skin ("Skin not
    // found"). An empty error stands for arguments that cannot be read: a number as capeId, no
    // variant, a cut-off uuid.
    const Case cases[] = {
        {"account_upload_skin", R"({"uuid":")" + other + R"(","filePath":")" + missing + R"(","variant":"c"})",
         "Microsoft аккаунт не найден"},
        {"account_upload_skin", R"({"uuid":")" + id() + R"(","filePath":")" + missing + R"(","variant":"c"})",
         "No such file or directory"},
        {"apply_saved_skin", R"({"uuid":")" + id() + R"(","skinId":"no-such","variant":"c"})",
         "No such file or directory"},
        {"apply_saved_skin", R"({"uuid":")" + other + R"(","skinId":"a/b","variant":"c"})", "Скин не найден"},
        {"account_reset_skin", R"({"uuid":")" + other + R"("})", "Microsoft аккаунт не найден"},
        {"account_set_cape", R"({"uuid":")" + id() + R"(","capeId":5})", ""},
        {"account_set_skin", R"({"uuid":")" + id() + R"(","skin":"u"})", ""},
        {"account_get_textures", R"({"uuid":"5f1c9a3e-2b7d"})", ""},
    };
    for (const auto& c : cases) {
        const auto answer = ipc::invoke(c.command, c.args);
        EXPECT_FALSE(answer.ok()) << c.args;
        if (!c.error.empty())
            EXPECT_EQ(answer.error_text(), c.error) << c.args;
        else  // the shell's argument error names the command
            EXPECT_NE(answer.error_text().find(c.command), std::string::npos) << answer.error_text();
    }
    // Checked once after the loop, as the list covers all the cases together.
    EXPECT_TRUE(requests().empty());
}

TEST_F(AccountSkins, AFailedRefreshAnswersItsText) {
    // A second account next to the fixture's fresh one; only this one needs the refresh that is
    // made to fail.
    const auto expired = seed("Old", kPast);
    fakes.fail_refresh_with(400);
    const auto answer = ipc::invoke("account_reset_skin", R"({"uuid":")" + expired.unique_id.to_string() + R"("})");
    EXPECT_TRUE(answer.error_text().starts_with("Refresh token error")) << answer.error_text();
    // The refresh comes before the DELETE, so its failure has to stop the command without a skin
    // request.
    EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace wrenfold::profile::account_skins
