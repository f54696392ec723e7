// The accounts page, the skin workshop's player lookup and the co-op lobby's
// mod installation in the real window, in both languages: offline accounts
// renamed and reordered and the Wrenfold account signed out against the
// backend fake; a player's skin found by name on Mojang's services (the
// textures fake) and on the launcher's skins service; and a guest's
// installation taking a lobby's mods from the Modrinth fake while one of
// them cannot be installed.

#include "installation/model.hpp"
#include "platform/json/codec.hpp"
#include "profile/model.hpp"
#include "support/accounts/backend_fake.hpp"
#include "support/accounts/microsoft_fakes.hpp"
#include "support/coop/coop_fake.hpp"
#include "support/modrinth/fake.hpp"
#include "support/skins/textures_fake.hpp"
#include "support/social/backend_fakes.hpp"
#include "ui/window_journey.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace journey;
namespace sk = wrenfold::testing::skins;
using wrenfold::testing::accounts::BackendFake;
using wrenfold::testing::coop::CoopFake;
using wrenfold::testing::http::Reply;

constexpr const char* kCrafterId = "c0ffee00-1234-4abc-8def-00112233aabb";
constexpr const char* kFriendId = "f00dcafe-5678-4def-9abc-445566778899";
constexpr const char* kLobby = "modlobby0001";

// What the journeys read, in the window's language.
struct Texts {
    std::string suffix, taken, renamed, signed_out, not_found, name_hint, installing, done_failed, failed_title,
        install_failed, still_missing;
};
const Texts kRussian{.suffix = "ru",
                     .taken = "Аккаунт с именем Bravo уже есть.",
                     .renamed = "Аккаунт теперь называется «Aurora»",
                     .signed_out = "Вы вышли из Wrenfold",
                     .not_found = "Игрока с таким ником и скином не нашлось.",
                     .name_hint = "По нику показывается голова игрока, по ID — весь скин.",
                     .installing = "Устанавливаем моды лобби: готово 1 из 2, сейчас Alpha",
                     .done_failed = "Установлено 1 из 2 модов лобби",
                     .failed_title = "Не удалось установить эти моды:",
                     .install_failed = "Не удалось скачать моды лобби.",
                     .still_missing = "Установить 1 мод"};
const Texts kEnglish{.suffix = "en",
                     .taken = "An account named Bravo already exists.",
                     .renamed = "The account is now \"Aurora\"",
                     .signed_out = "Signed out of Wrenfold",
                     .not_found = "No player of that name has a skin.",
                     .name_hint = "A name shows the player's head; a player ID shows the whole skin.",
                     .installing = "Installing the lobby's mods: 1 of 2 done, now Alpha",
                     .done_failed = "Installed 1 of the lobby's 2 mods",
                     .failed_title = "These mods could not be installed:",
                     .install_failed = "The lobby's mods could not be downloaded.",
                     .still_missing = "1 mod to install"};
void PrintTo(const Texts& texts, std::ostream* os) { *os << texts.suffix; }

class AccountsJourney : public WindowJourney, public ::testing::WithParamInterface<Texts> {
  protected:
    void SetUp() override {
        WindowJourney::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (GetParam().suffix == "en") use_english();
    }

    std::string shown() { return driver_->execute("return document.body.innerText;").as_string(); }

    // The signed-in backend account ("FoldUser", selected) and, after it,
    // the offline accounts `names`: no other account.
    void seed_accounts(const std::vector<std::string>& names) {
        const auto file = launcher_dir_ / "profiles.json";
        wrenfold::testing::social::seed_backend_account("FAKETOKEN-accounts-window", file);
        auto doc = wrenfold::json::read<wrenfold::profile::ProfilesConfiguration>(wrenfold::json::parse(read_file(file)));
        // The seeded document starts with the guest every new account list has.
        std::erase_if(doc.accounts, [](const auto& a) { return !a.wrenfold(); });
        for (const auto& n : names) doc.accounts.emplace_back(wrenfold::profile::FreeProfile::named(n));
        write_file(file, wrenfold::json::to_text(doc));
    }
    // The account names of "profiles.json" in list order, and the selected one's.
    std::pair<std::vector<std::string>, std::string> saved_accounts() {
        const auto doc =
            wrenfold::json::read<wrenfold::profile::ProfilesConfiguration>(wrenfold::json::parse(read_file(launcher_dir_ / "profiles.json")));
        std::vector<std::string> names;
        std::string selected;
        for (const auto& a : doc.accounts) {
            names.push_back(a.username());
            if (a.unique_id() == doc.current_profile) selected = a.username();
        }
        return {names, selected};
    }
    // The names the page lists, top to bottom, one a line.
    std::string listed() {
        return driver_->execute("return [...document.querySelectorAll('[data-testid=\"acc-row\"] .acc-name')].map(n => n.innerText).join('\\n');")
            .as_string();
    }
    std::string row(const std::string& name) {
        return "[...document.querySelectorAll('[data-testid=\"acc-row\"]')].find(r => r.querySelector('.acc-name')?.innerText === " +
               quoted(name) + ")";
    }
    void click_in_row(const std::string& name, const std::string& id) {
        ASSERT_TRUE(driver_->wait_until("return !!" + row(name) + "?.querySelector('[data-testid=\"" + id + "\"]');")) << shown();
        driver_->execute("return " + row(name) + ".querySelector('[data-testid=\"" + id + "\"]').click(), true;");
    }
    // Replaces what the field holds with `text`, as typing does.
    void fill(const std::string& css, const std::string& text) {
        driver_->execute("const i = document.querySelector(" + quoted(css) + "); i.value = ''; i.dispatchEvent(new Event('input', {bubbles: true})); return true;");
        driver_->type(css, text);
    }
};

INSTANTIATE_TEST_SUITE_P(Languages, AccountsJourney, ::testing::Values(kRussian, kEnglish),
                         [](const auto& info) { return info.param.suffix; });

TEST_P(AccountsJourney, OfflineAccountsAreRenamedAndReorderedAndWrenfoldIsSignedOut) {
    if (!has_command("rename_free_account") || !has_command("swap_accounts") || !has_command("wrenfold_logout"))
        GTEST_SKIP() << "this build has no account list commands";
    const auto& texts = GetParam();
    BackendFake backend;
    seed_accounts({"Alpha", "Bravo"});
    open_window({{"backend", backend.server.origin()}});
    go("accounts");
    ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('[data-testid=\"acc-row\"]').length === 3;")) << shown();
    EXPECT_EQ(listed(), "FoldUser\nAlpha\nBravo");
    // Only offline accounts can be renamed; the Wrenfold one is signed out, not removed.
    EXPECT_TRUE(driver_->execute("return !" + row("FoldUser") + ".querySelector('[data-testid=\"acc-rename\"]') && !!" + row("FoldUser") +
                                 ".querySelector('[data-testid=\"acc-sign-out\"]');")
                    .as_bool());

    // A name another account has is refused beside the field; a free one is saved.
    click_in_row("Alpha", "acc-rename");
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('#acc-new-name');"));
    fill("#acc-new-name", "Bravo");
    driver_->click(testid("acc-rename-save"));
    ASSERT_TRUE(page_shows(texts.taken)) << shown();
    shot("accounts_rename_taken_" + texts.suffix);
    fill("#acc-new-name", "Aurora");
    driver_->click(testid("acc-rename-save"));
    ASSERT_TRUE(page_shows(texts.renamed)) << shown();
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('#acc-new-name');"));
    EXPECT_TRUE(desk::wait_for([&] { return saved_accounts().first == std::vector<std::string>{"FoldUser", "Aurora", "Bravo"}; }))
        << ::testing::PrintToString(saved_accounts().first);

    // Bravo moves up past Aurora, then FoldUser down to the end; the
    // selection stays with its account; the ends offer no further move.
    click_in_row("Bravo", "acc-move-up");
    ASSERT_TRUE(driver_->wait_until("return [...document.querySelectorAll('[data-testid=\"acc-row\"] .acc-name')].map(n => n.innerText).join() === 'FoldUser,Bravo,Aurora';"))
        << listed();
    click_in_row("FoldUser", "acc-move-down");
    click_in_row("FoldUser", "acc-move-down");
    ASSERT_TRUE(driver_->wait_until("return [...document.querySelectorAll('[data-testid=\"acc-row\"] .acc-name')].map(n => n.innerText).join() === 'Bravo,Aurora,FoldUser';"))
        << listed();
    EXPECT_TRUE(desk::wait_for([&] {
        return saved_accounts() == std::pair<std::vector<std::string>, std::string>{{"Bravo", "Aurora", "FoldUser"}, "FoldUser"};
    })) << ::testing::PrintToString(saved_accounts());
    EXPECT_TRUE(driver_->execute("return " + row("FoldUser") + ".querySelector('[data-testid=\"acc-move-down\"]').disabled && " + row("Bravo") +
                                 ".querySelector('[data-testid=\"acc-move-up\"]').disabled;")
                    .as_bool());
    shot("accounts_reordered_" + texts.suffix);

    // Signing out removes the account and tells the backend to forget its sign-in.
    click_in_row("FoldUser", "acc-sign-out");
    driver_->click(testid("confirm-yes"));
    ASSERT_TRUE(page_shows(texts.signed_out)) << shown();
    ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('[data-testid=\"acc-row\"]').length === 2;")) << listed();
    EXPECT_EQ(listed(), "Bravo\nAurora");
    EXPECT_TRUE(desk::wait_for([&] { return backend.revoked() == std::vector<std::string>{"FAKETOKEN-backend-refresh"}; }))
        << ::testing::PrintToString(backend.revoked());
    EXPECT_EQ(saved_accounts().first, (std::vector<std::string>{"Bravo", "Aurora"}));
    shot("accounts_signed_out_" + texts.suffix);
}

TEST_P(AccountsJourney, APlayersSkinIsFoundByName) {
    if (!has_command("get_skin_profile") || !has_command("get_head_by_name") || !has_command("get_player_skin"))
        GTEST_SKIP() << "this build has no skin lookup commands";
    const auto& texts = GetParam();
    sk::TexturesFake textures;
    textures.mojang_player({.name = "Crafter", .id = kCrafterId, .skin = sk::skin_png(40, 90, 200), .model = "slim",
                            .cape = sk::cape_png(200, 40, 40)});
    BackendFake backend;
    sk::skins_service_player(backend.server, {.name = "FoldFriend", .id = kFriendId, .skin = sk::skin_png(30, 160, 80)});
    // What the signed-in Wrenfold account itself wears: a cape, so it can be taken off.
    backend.server.route("/api/v1/skins/public/skins/me",
                         Reply::json(fmt::format(R"({{"id":"5b0e3a54-3d5c-4b8e-9a51-6a8f2c7d9e10","name":"FoldUser","skin_url":"{}",)"
                                                 R"("model":"classic","cape_url":"{}"}})",
                                                 backend.server.url(std::string("/api/v1/skins/tx/") + kFriendId + "-skin.png"),
                                                 textures.server.url(std::string("/texture/") + "c0ffee0012344abc8def00112233aabb-cape"))));
    seed_accounts({});
    auto services = textures.services();
    services["backend"] = backend.server.origin();
    open_window(services);
    go("skins");
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"skin-lookup\"]');"));
    // The Wrenfold account's own cape can be changed.
    EXPECT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"skin-cape-upload\"]') && !!document.querySelector('[data-testid=\"skin-cape-reset\"]');"))
        << shown();

    // A Mojang player: the whole skin with its cape, drawn from the textures fake.
    driver_->type(testid("skin-lookup-name"), "Crafter");
    driver_->click(testid("skin-lookup-find"));
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"skin-found\"] [data-testid=\"skin-preview\"]')?.dataset.state === 'shown';"))
        << shown();
    EXPECT_EQ(driver_->execute("return document.querySelector('[data-testid=\"skin-found-name\"]').innerText;").as_string(), "Crafter");
    EXPECT_TRUE(driver_->execute("return !!document.querySelector('[data-testid=\"skin-found\"] canvas.skin-cape');").as_bool());
    EXPECT_EQ(textures.server.requests("/users/profiles/minecraft/Crafter").size(), 1u);
    driver_->execute("return document.querySelector('[data-testid=\"skin-lookup\"]').scrollIntoView({block: 'center'}), true;");
    shot("skins_lookup_mojang_" + texts.suffix);

    // Kept in the library under the player's name.
    driver_->click(testid("skin-found-save"));
    ASSERT_TRUE(driver_->wait_until("return [...document.querySelectorAll('[data-testid=\"skin-item\"]')].some(i => i.innerText.includes('Crafter'));"))
        << shown();

    // A name nobody has is an answer, not a failure.
    fill(testid("skin-lookup-name"), "Nobody");
    driver_->click(testid("skin-lookup-find"));
    ASSERT_TRUE(page_shows(texts.not_found)) << shown();
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('[data-testid=\"skin-lookup-problem\"]');").as_bool());

    // On the launcher's skins service a name gives the head, a player id the whole skin.
    driver_->execute("const s = document.querySelector('[data-testid=\"skin-lookup-source\"]'); s.value = 'wrenfold';"
                     "s.dispatchEvent(new Event('change', {bubbles: true})); return true;");
    ASSERT_TRUE(page_shows(texts.name_hint));
    fill(testid("skin-lookup-name"), "FoldFriend");
    driver_->click(testid("skin-lookup-find"));
    ASSERT_TRUE(driver_->wait_until("const i = document.querySelector('[data-testid=\"skin-found-head\"]');"
                                    "return !!i && i.complete && i.naturalWidth === 128;"))
        << shown();
    EXPECT_EQ(backend.server.requests("/api/v1/skins/api/users/profiles/minecraft/FoldFriend").size(), 1u);
    driver_->execute("return document.querySelector('[data-testid=\"skin-lookup\"]').scrollIntoView({block: 'center'}), true;");
    shot("skins_lookup_head_" + texts.suffix);
    fill(testid("skin-lookup-name"), kFriendId);
    driver_->click(testid("skin-lookup-find"));
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"skin-found\"] [data-testid=\"skin-preview\"]')?.dataset.state === 'shown';"))
        << shown();
    EXPECT_EQ(driver_->execute("return document.querySelector('[data-testid=\"skin-found-name\"]').innerText;").as_string(), "FoldFriend");
    EXPECT_FALSE(backend.server.requests(std::string("/api/v1/skins/public/skins/") + kFriendId).empty());
    driver_->execute("return document.querySelector('[data-testid=\"skin-lookup\"]').scrollIntoView({block: 'center'}), true;");
    shot("skins_lookup_wrenfold_" + texts.suffix);
}

TEST_P(AccountsJourney, AGuestSeesTheLobbysModsInstalledAndTheOneThatFailed) {
    if (!has_command("join_lobby") || !has_command("prepare_lobby_installation")) GTEST_SKIP() << "this build has no co-op commands";
    const auto& texts = GetParam();
    // A Fabric installation of the lobby's game version, without its mods.
    wrenfold::installation::model::InstallationConfiguration registry;
    auto inst = wrenfold::installation::model::Installation::make("fab", "1.21");
    inst.id = "fab";
    inst.modloader = wrenfold::installation::model::Modloader{wrenfold::installation::model::LoaderType::Fabric, "0.15.7"};
    registry.installations.push_back(inst);
    write_file(launcher_dir_ / "installations.json", wrenfold::json::to_text(registry));
    wrenfold::testing::social::seed_backend_account("FAKETOKEN-mods-window", launcher_dir_ / "profiles.json");

    // One mod from Modrinth, slow enough to be watched; one from a source the
    // launcher cannot install from.
    wrenfold::testing::modrinth::CdnServer cdn;
    wrenfold::testing::modrinth::ModrinthFake modrinth;
    modrinth.version({.id = "a1", .project_id = "alpha", .version_number = "a1",
                      .files = {cdn.file("alpha.jar", "alpha mod", {Reply::text("alpha mod").after(4s)})}});
    const std::string runtime =
        R"({"kind":"loader","mc_version":"1.21","loader":{"type":"fabric"},"mods":[)"
        R"({"source":"modrinth","project_id":"alpha","version_id":"a1","file_name":"alpha.jar","name":"Alpha","kind":"mod"},)"
        R"({"source":"github","project_id":"hub","version_id":"1","file_name":"hub.jar","name":"Hub","kind":"mod"}]})";
    CoopFake coop;
    coop.route("/lobbies/health", Reply::text("ok"));
    coop.route(std::string("/lobbies/") + kLobby,
               Reply::json(fmt::format(R"({{"session_id":"{}","status":"waiting","runtime":{},"host_name":"Host","player_count":1,)"
                                       R"("players":[{{"name":"Host","uuid":"11111111-2222-3333-4444-555555555555"}}],)"
                                       R"("invite_url":"wrenfold://join/{}","connect":{{"host":"relay.test","port":25565}}}})",
                                       kLobby, runtime, kLobby)));
    coop.route(std::string("/lobbies/") + kLobby + "/join",
               Reply::json(fmt::format(R"({{"joined":true,"status":"waiting","runtime":{},)"
                                       R"("compatibility":{{"compatible":true,"mismatches":[],"checked":true}}}})",
                                       runtime)));
    open_window({{"backend", coop.origin()}, {"modrinth_api", modrinth.server().origin()}, {"modrinth_cdn", cdn.server().origin()}});
    go("coop");
    driver_->type(testid("coop-join-code"), kLobby);
    driver_->click(testid("coop-join-button"));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"coop-option\"] input:checked');")) << shown();

    driver_->click(testid("coop-prepare-button"));
    // The progress of the run while the Modrinth file is on its way: Hub has
    // already ended (failed), so the one named as being installed is Alpha.
    ASSERT_TRUE(page_shows(texts.installing)) << shown();
    EXPECT_TRUE(driver_->execute("return !!document.querySelector('[data-testid=\"coop-mods\"] [role=\"progressbar\"]');").as_bool());
    shot("coop_mods_installing_" + texts.suffix);

    // The end: one of two installed, the other named as still needed.
    ASSERT_TRUE(page_shows(texts.done_failed)) << shown();
    ASSERT_TRUE(page_shows(texts.failed_title));
    EXPECT_EQ(driver_->execute("return [...document.querySelectorAll('[data-testid=\"coop-mods-failed\"] li')].map(l => l.innerText).join();").as_string(),
              "Hub");
    EXPECT_TRUE(page_shows(texts.install_failed));
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('[data-testid=\"coop-mods\"] [role=\"progressbar\"]');").as_bool());
    EXPECT_TRUE(desk::wait_for([&] { return fs::exists(installation_dir("fab") / "mods" / "alpha.jar"); }));
    // The installation's count follows what the run did install.
    EXPECT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"coop-option\"]')?.innerText.includes(" +
                                    quoted(texts.still_missing) + ");"))
        << shown();
    driver_->execute("return document.querySelector('[data-testid=\"coop-mods\"]').scrollIntoView({block: 'center'}), true;");
    shot("coop_mods_failed_" + texts.suffix);
}

}  // namespace

namespace {

using MicrosoftSignInJourney = journey::WindowJourney;

// The browser's sign-in comes back to the window, whose accounts page shows
// the new account. The sign-in ends on the listener's thread; the
// journeys' program ends itself at any GTK call made off the main loop, so
// the window must bring itself forward from there.
TEST_F(MicrosoftSignInJourney, TheWindowComesForwardWithTheNewAccount) {
    using namespace journey;
    wrenfold::testing::accounts::MicrosoftFakes fakes;
    program_ = ::wrenfold::testing::journey_window_bin();
    open_window(fakes.services());
    go("accounts");
    const auto url = driver_->execute("return window.wrenfold.invoke('get_microsoft_oauth_url');");
    ASSERT_TRUE(url.is_string()) << wrenfold::json::to_text(url);
    const auto visit = wrenfold::testing::accounts::open_in_browser(url.as_string());
    EXPECT_EQ(visit.status, 200) << visit.body;
    EXPECT_TRUE(page_shows(fakes.player_name())) << page_state("nav-accounts");
}

}  // namespace
