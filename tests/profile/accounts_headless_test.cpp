// A launcher run with Microsoft accounts whose tokens are known fake values:
// none of them reaches a file of the run other than "profiles.json" (logs,
// crash reports), its answers, its events or its error output.

#include <gtest/gtest.h>

#include "platform/json/codec.hpp"
#include "profile/model.hpp"
#include "support/accounts/microsoft_fakes.hpp"
#include "support/http/scripted_server.hpp"
#include "support/headless.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::profile {
namespace {

namespace fs = std::filesystem;

MicrosoftProfile expired_account(const std::string& name) {
    MicrosoftProfile p;
    p.username = name;
    p.unique_id = Uuid::random();
    const DateTime past = *DateTime::parse("2020-01-01T00:00:00Z");
    p.minecraft_token = {"FAKETOKEN-seed-mc-" + name, past};
    p.microsoft_token = {"FAKETOKEN-seed-ms-" + name, "FAKETOKEN-seed-refresh-" + name, past};
    p.created_at = past;
    return p;
}

TEST(AccountsHeadless, NoTokenValueLeavesTheAccountsFile) {
    testing::TempDir home("accounts");
    testing::accounts::MicrosoftFakes fakes;
    const auto refused = expired_account("Refused");
    ProfilesConfiguration doc;
    doc.accounts.emplace_back(refused);
    doc.current_profile = refused.unique_id;
    testing::write_file(home / "data" / ".wrenfold" / "profiles.json", json::to_text(doc));
    // The refusal echoes the refresh token it got.
    fakes.accept_refresh_token(refused.microsoft_token.refresh_token);
    fakes.fail_refresh_with(400);
    testing::write_file(home / "services.json", fakes.services_json());
    testing::http::ScriptedServer slow;
    slow.route("/slow", testing::http::Reply::status(204).after(std::chrono::seconds(5)));

    const auto run = testing::run_headless(
        home.path(),
        {R"({"id":1,"cmd":"get_all_accounts","args":{}})", R"({"id":2,"cmd":"get_current_profile","args":{}})",
         R"({"id":3,"cmd":"get_microsoft_oauth_url","args":{}})",
         R"({"id":4,"cmd":"add_free_account","args":{"name":"Steve"}})",
         fmt::format(R"({{"id":5,"cmd":"set_current_profile","args":{{"profile":"{}"}}}})",
                     refused.unique_id.to_string()),
         // A slow answer keeps the run alive until the start-up refresh is done.
         fmt::format(R"({{"id":6,"cmd":"check_proxy_connection","args":{{"url":"{}"}}}})", slow.url("/slow"))},
        {"--wait-started", "--services", (home / "services.json").string()});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    for (int id = 1; id <= 6; ++id) ASSERT_TRUE(run.answer(id)) << id;
    EXPECT_TRUE(run.saw_event("profile:current"));

    std::vector<std::string> tokens = fakes.issued();
    for (const auto& t : {refused.minecraft_token.access_token, refused.microsoft_token.access_token})
        tokens.push_back(t);
    std::vector<std::pair<std::string, std::string>> texts{{"stderr", run.stderr_text}};
    for (const auto& line : run.lines) texts.emplace_back("stdout", json::to_text(line));
    for (const auto& e : fs::recursive_directory_iterator(home.path())) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        // The accounts file keeps the tokens (owner-only); the test's own files hold the fixture.
        if (name.starts_with("profiles.json") || name == "services.json" || name == "stdin.txt" ||
            name == "stdout.txt")
            continue;
        texts.emplace_back(e.path().string(), testing::read_file(e.path()));
    }
    for (const auto& token : tokens)
        for (const auto& [where, text] : texts) EXPECT_EQ(text.find(token), std::string::npos) << token << " in " << where;
    // The start-up refresh marked the account and logged its refusal (which
    // echoed the token) to a file of the run.
    const auto after = json::from_text<ProfilesConfiguration>(
        testing::read_file(home / "data" / ".wrenfold" / "profiles.json"));
    const auto marked = std::ranges::find_if(after.accounts, [&](const AnyProfile& a) {
        return a.microsoft() && a.unique_id() == refused.unique_id;
    });
    ASSERT_NE(marked, after.accounts.end());
    EXPECT_TRUE(marked->microsoft()->invalid_token);
    bool logged = false;
    for (const auto& [where, text] : texts)
        logged |= where != "stderr" && where != "stdout" &&
                  text.find("Error refreshing Microsoft account Refused: Refresh token error") != std::string::npos;
    EXPECT_TRUE(logged);
    // Nothing that looks like one of the fakes' tokens either.
    for (const auto& [where, text] : texts)
        EXPECT_EQ(text.find(testing::accounts::kFakeTokenPrefix), std::string::npos) << where;
}

}  // namespace
}  // namespace wrenfold::profile
