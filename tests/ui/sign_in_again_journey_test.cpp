// A Microsoft account whose sign-in Microsoft refuses to renew: the skins
// page says, in the window's language, to sign in to that account again,
// not to try again later; the service's own text stays behind "Details".

#include "platform/json/codec.hpp"
#include "profile/microsoft_profile.hpp"
#include "profile/model.hpp"
#include "support/accounts/microsoft_fakes.hpp"
#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace journey;
using namespace std::chrono_literals;

// Runs one browser journey per language against fake Microsoft services. The test saves a profile
// whose account needs a renewal, has the fakes refuse it, then opens the skins page and reads the
// error box there. The short message must match the expected sentence exactly, while the opened
// details must carry the service's text but no token. The profile and the language are set before
// the window opens, so the launcher starts with both.
struct Words {
    std::string lang;
    std::string sign_in_again;  // naming the account
};

class SignInAgainJourney : public WindowJourney, public ::testing::WithParamInterface<Words> {};

// Test names allow no hyphen, so "ru-RU" becomes "ru". Names must also be unique: a second
// language beginning with "en" would clash here.
INSTANTIATE_TEST_SUITE_P(
    Languages, SignInAgainJourney,
    ::testing::Values(
        Words{"ru-RU",
              "Microsoft больше не принимает вход в аккаунт FakePlayer: войдите в него заново на "
              "странице «Аккаунты»."},
        Words{"en-US",
              "Microsoft no longer accepts the sign-in of FakePlayer: sign in to that account "
              "again on the Accounts page."}),
    [](const auto& info) { return info.param.lang.substr(0, 2); });

TEST_P(SignInAgainJourney, ARefusedRenewalSaysToSignInAgain) {
    if (!has_command("account_get_textures")) GTEST_SKIP() << "this build has no account skin commands";
    namespace accounts = wrenfold::testing::accounts;
    namespace profile = wrenfold::profile;
    accounts::MicrosoftFakes fakes;
    // The Minecraft token has run out, and Microsoft refuses its refresh token.
    fakes.fail_refresh_with(400);
    profile::MicrosoftProfile account;
    account.username = fakes.player_name();
    account.unique_id = *wrenfold::Uuid::parse(fakes.player_id());
    account.minecraft_token = {"FAKETOKEN-journey-mc", *wrenfold::DateTime::parse("2020-01-01T00:00:00Z")};
    // This token still has a day left (86400 s); only the Minecraft token above is out of date.
    account.microsoft_token = {"FAKETOKEN-journey-ms", "FAKETOKEN-journey-refresh",
                               wrenfold::DateTime::now().plus_seconds(86400)};
    account.created_at = wrenfold::DateTime::now();
    profile::ProfilesConfiguration doc;
    doc.accounts.emplace_back(account);
    doc.current_profile = account.unique_id;
    write_file(launcher_dir_ / "profiles.json", wrenfold::json::to_text(doc));

    use_language(GetParam().lang);
    open_window(fakes.services());
    go("skins");
    // A script expression, evaluated afresh in each call below. It looks only inside the skin
    // account's part, so an error elsewhere on the page does not count.
    const std::string box =
        "document.querySelector('[data-testid=\"skin-account\"] [data-testid=\"error\"]')";
    // The box is null until the error appears; "?." and "!!" turn that into false, so the wait
    // goes on.
    ASSERT_TRUE(
        driver_->wait_until("return !!" + box + "?.querySelector('[data-testid=\"error-text\"]');", 60s));
    EXPECT_EQ(driver_->execute("return " + box + ".querySelector('[data-testid=\"error-text\"]').innerText;")
                  .as_string(),
              GetParam().sign_in_again);
    driver_->execute("return " + box +
                     ".querySelector('[data-testid=\"error-details-toggle\"]').click(), true;");
    ASSERT_TRUE(
        driver_->wait_until("return !!" + box + ".querySelector('[data-testid=\"error-details\"]');"));
    const std::string details =
        driver_->execute("return " + box + ".querySelector('[data-testid=\"error-details\"]').innerText;")
            .as_string();
    EXPECT_NE(details.find("Refresh token error"), std::string::npos) << details;
    // Each token value above contains this marker, so one search covers all three.
    EXPECT_EQ(details.find("FAKETOKEN"), std::string::npos) << details;
    EXPECT_GE(fakes.refresh_requests(), 1);
    shot("errors_sign_in_again_" + GetParam().lang.substr(0, 2));
    // The fakes are local and the driver is a fixture member, so without this the driver would
    // outlive them.
    driver_.reset();
}

}  // namespace
