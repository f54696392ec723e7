// The launcher's pages in the real window, driven by WebKitWebDriver under
// Xvfb with a session bus of their own: an installation from a fixture
// catalogue, an offline account, a setting found in "common.json", the
// language switch, Play, and an installation's content folders. Screenshots
// of every page land in the test artifacts.

#include "platform/image/encode.hpp"
#include "platform/json/codec.hpp"
#include "profile/microsoft_profile.hpp"
#include "profile/model.hpp"
#include "support/accounts/microsoft_fakes.hpp"
#include "support/modrinth/fake.hpp"
#include "support/social/backend_fakes.hpp"
#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace journey;

// Goes through the form twice: first without a name, which must add nothing, then with a name and
// a version other than the preselected one. The card count taken before the form opens is what the
// later count is compared with, so the refused attempt would show up there as one card too many.
TEST_F(WindowJourney, CreatesAnInstallationFromTheCatalogue) {
    open_window();
    shot("main_first_start_ru");
    go("installations");
    // SetUp writes no "installations.json", so the card awaited here is one the launcher made
    // itself. Waiting for it keeps the count below from being taken before the list is drawn,
    // which would make the later comparison with count + 1 fail.
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"inst-card\"]');"));
    const auto cards = driver_->execute("return document.querySelectorAll('[data-testid=\"inst-card\"]').length;");

    driver_->click(testid("inst-new"));
    // The catalogue's releases are offered, the latest chosen; snapshots
    // only when asked for.
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('#inst-version').value === '1.21';"));
    // This wait also guards the next check: the absence of the snapshot is looked up once, without
    // waiting, and means something only when the list is known to be filled.
    EXPECT_TRUE(driver_->wait_until("return !!document.querySelector('#inst-version option[value=\"1.20.4\"]');"));
    EXPECT_TRUE(driver_->execute("return !document.querySelector('#inst-version option[value=\"24w14a\"]');").as_bool());

    // No name: the form says so and creates nothing.
    driver_->click(testid("inst-save"));
    ASSERT_TRUE(page_shows("Укажите название установки"));
    shot("installation_form_ru");
    driver_->type("#inst-name", "Fixture world");
    // Not the preselected 1.21, so the "1.20.4" read from the saved document below can only come
    // from this choice.
    driver_->click("#inst-version option[value=\"1.20.4\"]");
    driver_->click(testid("inst-save"));

    // Waits for the new card before counting. The count is read once, and taken right after the
    // click it could still be the old one.
    ASSERT_TRUE(driver_->wait_until(
        "return [...document.querySelectorAll('[data-testid=\"inst-card\"]')].some(c => c.innerText.includes('Fixture world'));"));
    shot("installations_ru");
    // The count comes back as a string here and as a JSON number in `cards`, hence as_string() on
    // one side and number_text() on the other. One card more than at the start means that the save
    // without a name added none.
    EXPECT_EQ(std::stoi(driver_->execute("return String(document.querySelectorAll('[data-testid=\"inst-card\"]').length);").as_string()),
              std::stoi(cards.number_text()) + 1);
    // The card on the page does not prove that the document is written, so the file is polled.
    // saved_installation() answers with nothing for a missing file or one that does not parse, so
    // an unfinished write only means another round.
    ASSERT_TRUE(desk::wait_for([&] { return saved_installation("Fixture world").has_value(); }));
    EXPECT_EQ(saved_installation("Fixture world")->find("version")->as_string(), "1.20.4");

    // Selected, it is the one the main page offers to play.
    driver_->click("[data-testid=\"inst-card\"]:last-child .inst-actions button:first-child");
    go("main");
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"main-installation\"]')?.textContent === 'Fixture world';"));
    shot("main_ru");
}

// The name is tried first in Cyrillic, which the form must refuse with its own message, then with
// Latin letters, an underscore and digits, which covers the three kinds of character the message
// allows. The result is followed to the list, the selection, the file and the main page.
TEST_F(WindowJourney, AddsAnOfflineAccount) {
    open_window();
    go("accounts");
    driver_->element(testid("acc-add-offline"));
    driver_->click(testid("acc-add-offline"));
    driver_->type("#acc-name", "Стив");
    driver_->click(testid("acc-offline-save"));
    ASSERT_TRUE(page_shows("Допустимы только латинские буквы, цифры и _"));
    shot("account_form_ru");
    // Empties the field of the refused name, so that the second attempt consists of "Steve_42"
    // alone.
    driver_->clear("#acc-name");
    driver_->type("#acc-name", "Steve_42");
    driver_->click(testid("acc-offline-save"));
    ASSERT_TRUE(driver_->wait_until(
        "return [...document.querySelectorAll('[data-testid=\"acc-row\"]')].some(r => r.innerText.includes('Steve_42'));"));
    // A new account becomes the selected one.
    EXPECT_TRUE(driver_->wait_until(
        "return [...document.querySelectorAll('[data-testid=\"acc-row\"].selected')].some(r => r.innerText.includes('Steve_42'));"));
    shot("accounts_ru");
    // Polled apart from the row, which may be shown before the file is written. The check is a
    // plain text search, so it says that the name was stored but not where in the document.
    EXPECT_TRUE(desk::wait_for([&] {
        return fs::exists(launcher_dir_ / "profiles.json") &&
               read_file(launcher_dir_ / "profiles.json").find("Steve_42") != std::string::npos;
    }));
    go("main");
    EXPECT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"main-account\"]')?.textContent === 'Steve_42';"));
}

// Three settings are changed and stored with one press of Save: the number of parallel downloads,
// telemetry and the language. The refused value comes first, so that the file can be looked at
// before a valid save has touched it.
TEST_F(WindowJourney, SavesASettingAndSwitchesTheLanguage) {
    open_window();
    go("settings");
    driver_->element("#set-parallel");
    shot("settings_ru");

    // A value out of range is named and nothing is written.
    driver_->clear("#set-parallel");
    // Zero is the nearest value below the allowed range of 1 to 64, so this tests the lower limit
    // itself. The 5 typed later lies inside the range.
    driver_->type("#set-parallel", "0");
    driver_->click(testid("settings-save"));
    ASSERT_TRUE(page_shows("Одновременных загрузок: целое число от 1 до 64"));
    EXPECT_EQ(read_file(launcher_dir_ / "common.json").find("\"parallel_downloads\": 0"), std::string::npos);

    driver_->clear("#set-parallel");
    driver_->type("#set-parallel", "5");
    // Telemetry is off until the user agrees to it here.
    ASSERT_TRUE(page_shows("Отправлять анонимную статистику запусков"));
    // The unchecked box mirrors the `enable_telemetry` false that SetUp writes into "common.json".
    // A fixture that left the key out would be testing the launcher's default instead.
    EXPECT_FALSE(driver_->execute("return document.getElementById('set-telemetry').checked;").as_bool());
    // click() returns undefined in JavaScript, so the comma expression ends in true to give the
    // driver a plain value. The scrollIntoView calls below do the same.
    driver_->execute("return document.getElementById('set-telemetry').click(), true;");
    driver_->execute("return document.getElementById('set-telemetry').scrollIntoView({block: 'center'}), true;");
    // Bringing a switch into view scrolls the page up or down, never sideways.
    EXPECT_EQ(driver_->execute("return document.querySelector('.content').scrollLeft;").number_text(), "0");
    shot("settings_telemetry_ru");
    // Brings the language list into view before the driver clicks one of its options, as the page
    // was last scrolled to the telemetry switch.
    driver_->execute("return document.getElementById('set-language').scrollIntoView({block: 'center'}), true;");
    driver_->click("#set-language option[value=\"en-US\"]");
    driver_->click(testid("settings-save"));

    // Polled until all three values are in the file. Each key is looked up before it is read, so a
    // missing one counts as "not yet" rather than ending the test.
    const auto saved = [&] {
        if (!fs::exists(launcher_dir_ / "common.json")) return false;
        try {
            // The launcher may be writing the file at this very moment, and half a document does
            // not parse. The exception is therefore taken as "not saved yet" and the next poll
            // reads the file again.
            const auto c = wrenfold::json::parse(read_file(launcher_dir_ / "common.json"));
            return c.find("parallel_downloads") && c.find("parallel_downloads")->number_text() == "5" &&
                   c.find("language") && c.find("language")->as_string() == "en-US" &&
                   c.find("enable_telemetry") && c.find("enable_telemetry")->as_bool();
        } catch (const std::exception&) {
            return false;
        }
    };
    ASSERT_TRUE(desk::wait_for(saved)) << read_file(launcher_dir_ / "common.json");
    // The frame follows the language at once.
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"nav-installations\"]').innerText.includes('Installations');"));
    // The document carries the bare language "en", while the setting stored above is the full tag
    // "en-US".
    EXPECT_EQ(driver_->execute("return document.documentElement.lang;").as_string(), "en");
    shot("settings_en");
    ASSERT_TRUE(page_shows("Send anonymous start statistics"));
    driver_->execute("return document.getElementById('set-telemetry').scrollIntoView({block: 'center'}), true;");
    shot("settings_telemetry_en");
}

// A tour for the pictures: each page is waited for by one of its English texts or opened by a
// click that needs it to be there, then photographed. Nothing is created on the way, since both
// dialogs are closed without a successful save.
TEST_F(WindowJourney, ShowsEveryPageInEnglish) {
    // Has to come before open_window(), because it edits "common.json" on disk and the window
    // reads its language at the start.
    use_english();
    open_window();
    ASSERT_TRUE(page_shows("Play"));
    shot("main_en");
    go("installations");
    driver_->click(testid("inst-new"));
    ASSERT_TRUE(page_shows("New installation"));
    shot("installation_form_en");
    // The dialog is closed before the next picture and the next sidebar click, as it would
    // otherwise lie over both.
    driver_->click(".dialog-x");
    shot("installations_en");
    go("accounts");
    driver_->click(testid("acc-add-offline"));
    // Saved with the name left empty, on purpose: the picture is to show the form together with
    // its message about the length of a name.
    driver_->click(testid("acc-offline-save"));
    ASSERT_TRUE(page_shows("A name has 3 to 16 characters"));
    shot("account_form_en");
    driver_->click(".dialog-x");
    shot("accounts_en");
    go("skins");
    shot("skins_en");
    EXPECT_TRUE(page_shows("Offline accounts have no skin service"));
}

// Follows the Play button through one whole round. The catalogue from SetUp puts the document of
// 1.21 on a loopback port where nothing listens, so the launch need not succeed. The test asks
// only that the page leaves Idle or shows an error, and that it is Idle again at the end.
TEST_F(WindowJourney, PlayShowsProgressRunningAndTheExit) {
    if (!has_command("start_minecraft"))
        GTEST_SKIP() << "this build's command table has no start_minecraft yet; the journey runs once the launch "
                        "commands are in";
    open_window();
    go("accounts");
    driver_->click(testid("acc-add-offline"));
    driver_->type("#acc-name", "Player_1");
    // The account is made first because the test starts with no profiles at all, and the launch
    // below is meant to have a player.
    driver_->click(testid("acc-offline-save"));
    ASSERT_TRUE(page_shows("Player_1"));
    go("installations");
    driver_->click(testid("inst-new"));
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('#inst-version').value === '1.21';"));
    driver_->type("#inst-name", "Play fixture");
    driver_->click(testid("inst-save"));
    ASSERT_TRUE(page_shows("Play fixture"));
    go("main");
    driver_->click(testid("play"));
    // The state leaves Idle and, whether the launch gets through or fails,
    // comes back to it with the Play button.
    const auto state = [&](const char* s) {
        return "return document.querySelector('[data-testid=\"play-state\"]')?.dataset.state === '" + std::string(s) + "';";
    };
    // The second condition is for a launch that fails quickly: the state may leave Idle and return
    // to it between two polls, and then only the error box tells that anything happened.
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"play-state\"]')?.dataset.state !== 'Idle' || !!document.querySelector('.game-error');", 120s));
    shot("main_play_ru");
    // Much longer than the other waits, since the whole launch has to end within it, in whatever
    // way it does.
    ASSERT_TRUE(driver_->wait_until(state("Idle"), 300s));
    shot("main_after_play_ru");
}


// One mod goes through its life in the folder: dropped, read, switched off and removed with the
// rest. Two more jars are written straight into the folder while the window is open, one to be
// deleted alone and one to be cleared together with the switched-off mod. After most steps both
// the row and the file on disk are checked, as either could change without the other.
TEST_F(WindowJourney, AddsAModByDroppingItAndSwitchesItOff) {
    if (!has_command("add_mod_files") || !has_command("watch_mods_dir"))
        GTEST_SKIP() << "this build's command table has no content commands";
    // Written before the window starts, since the launcher reads the document then. The id doubles
    // as the name, which is why installation_dir("Modded") below leads to the right folder.
    seed_installation("Modded");
    // A name with a space: the drop's URI list carries it percent-encoded.
    const fs::path fixture = dir_.path() / "downloads" / "Fixture Mod.jar";
    write_mod(fixture, "Fixture Mod", "1.2.3");
    open_window();
    open_installation();
    driver_->element(testid("content-mods"));
    ASSERT_TRUE(page_shows("Моды: пока пусто"));
    shot("installation_mods_empty_ru");

    // What a file manager's drop gives the page: a file URI list.
    drop_uri(testid("content-mods"), "file://" + dir_.path().string() + "/downloads/Fixture%20Mod.jar");
    // row_with() looks for the text anywhere in a row and starts from the document each time, so
    // it finds the row again after the list is redrawn. It gives only an expression, hence the
    // "return !!" in front and the ";" behind.
    ASSERT_TRUE(driver_->wait_until("return !!" + row_with("Fixture Mod") + ";"));
    const fs::path mods = installation_dir("Modded") / "mods";
    // The name on disk has a real space: "Fixture%20Mod.jar" in the dropped address must arrive as
    // "Fixture Mod.jar".
    EXPECT_TRUE(fs::exists(mods / "Fixture Mod.jar"));
    // No loader, but mods in its folder: the header names the game, never "no mods".
    EXPECT_EQ(driver_->execute("return document.querySelector('.detail-title-text .muted').innerText;").as_string(), "1.21 · Ванилла");
    EXPECT_TRUE(driver_->wait_until("return " + row_with("Fixture Mod") + ".innerText.includes('1.2.3 · Tester');"));
    // The icon comes out of the jar.
    EXPECT_TRUE(driver_->wait_until(
        "return (" + row_with("Fixture Mod") + ".querySelector('img.content-icon')?.src ?? '').startsWith('data:image/png');"));
    shot("installation_mods_ru");

    // Switched off, the file gets its ".disabled" name and the row dims.
    driver_->execute("return " + row_with("Fixture Mod") + ".querySelector('[data-testid=\"content-toggle\"]').click(), true;");
    // The row is still found by the mod's own name, which comes from the jar's metadata, while its
    // file name changes from "Fixture Mod.jar" to "Fixture Mod.jar.disabled". The "?." covers a
    // moment in which the row is missing while the list is redrawn.
    ASSERT_TRUE(driver_->wait_until("return " + row_with("Fixture Mod") + "?.dataset.filename === 'Fixture Mod.jar.disabled';"));
    EXPECT_TRUE(driver_->execute("return " + row_with("Fixture Mod") + ".classList.contains('off') && !" + row_with("Fixture Mod") +
                                 ".querySelector('[data-testid=\"content-toggle\"]').checked;")
                    .as_bool());
    EXPECT_TRUE(desk::wait_for([&] { return fs::exists(mods / "Fixture Mod.jar.disabled"); }));
    // Looked at once, after the new name is known to exist. Both names together would mean a copy
    // instead of a rename, and the mod would still be loaded under the old one.
    EXPECT_FALSE(fs::exists(mods / "Fixture Mod.jar"));

    // A jar put into the folder by hand shows up through the folder watcher.
    write_mod(mods / "Other.jar", "Other Mod", "0.1");
    // The page is not touched between writing the jar and this wait, so the row can only come from
    // the launcher noticing the change by itself.
    ASSERT_TRUE(driver_->wait_until("return !!" + row_with("Other Mod") + ";"));

    // Deleting asks first.
    driver_->execute("return " + row_with("Other Mod") + ".querySelector('[data-testid=\"content-delete\"]').click(), true;");
    driver_->click(testid("confirm-yes"));
    ASSERT_TRUE(driver_->wait_until("return !" + row_with("Other Mod") + ";"));
    EXPECT_TRUE(desk::wait_for([&] { return !fs::exists(mods / "Other.jar"); }));
    shot("installation_mod_off_ru");

    // Removing every mod asks first too, and takes the switched-off ones with it.
    write_mod(mods / "Third.jar", "Third Mod", "0.2");
    // The folder now holds "Fixture Mod.jar.disabled" and "Third.jar", one switched off and one
    // on. Waiting for the row makes sure the list knows both kinds before everything is cleared.
    ASSERT_TRUE(driver_->wait_until("return !!" + row_with("Third Mod") + ";"));
    driver_->click(testid("content-clear-mods"));
    ASSERT_TRUE(page_shows("Удалить все моды этой установки?"));
    driver_->click(testid("confirm-yes"));
    ASSERT_TRUE(page_shows("Моды: пока пусто"));
    // The folder itself has to survive the clearing: fs::is_empty throws for a path that does not
    // exist, so a removed "mods" folder would end the test with an exception.
    EXPECT_TRUE(desk::wait_for([&] { return fs::is_empty(mods); }));

    shot_tab("resourcepacks", "Ресурспаки: пока пусто", "installation_resourcepacks_ru");
    shot_tab("shaders", "Шейдеры: пока пусто", "installation_shaders_ru");
    driver_->click(testid("tab-worlds"));
    // Waits for a digit in the size, whatever the number or its unit, so that the picture is not
    // taken before the size is worked out. The doubled backslash is C++ escaping; the page
    // receives \d.
    ASSERT_TRUE(driver_->wait_until("return /\\d/.test(document.querySelector('[data-testid=\"worlds-size\"]')?.innerText ?? '');"));
    shot("installation_worlds_ru");
    driver_->click(testid("tab-snapshots"));
    ASSERT_TRUE(page_shows("Снимков нет"));
    shot("installation_snapshots_ru");
    shot_storage("Удалить неиспользуемые файлы", "settings_store_ru");
}

// Unlike the dropped mod of the Russian journey, these jars lie in the folder before the window
// starts, one of them already under its ".disabled" name. The list must therefore come from the
// first reading of the folder and include the switched-off file.
TEST_F(WindowJourney, ShowsAnInstallationsContentInEnglish) {
    if (!has_command("get_installation_mods")) GTEST_SKIP() << "this build's command table has no content commands";
    use_english();
    seed_installation("Modded");
    write_mod(installation_dir("Modded") / "mods" / "sodium.jar", "Sodium", "0.5.8");
    write_mod(installation_dir("Modded") / "mods" / "lithium.jar.disabled", "Lithium", "0.12.1");
    open_window();
    open_installation();
    ASSERT_TRUE(driver_->wait_until("return !!" + row_with("Lithium") + " && !!" + row_with("Sodium") + ";"));
    // Two mods are present and the header still says "Vanilla": it goes by the installation's
    // loader, of which the seeded one has none, and not by what is in the folder.
    EXPECT_EQ(driver_->execute("return document.querySelector('.detail-title-text .muted').innerText;").as_string(), "1.21 · Vanilla");
    shot("installation_mods_en");
    shot_tab("resourcepacks", "Resource packs: nothing here yet", "installation_resourcepacks_en");
    shot_tab("shaders", "Shader packs: nothing here yet", "installation_shaders_en");
    driver_->click(testid("tab-worlds"));
    ASSERT_TRUE(page_shows("The worlds take"));
    shot("installation_worlds_en");
    driver_->click(testid("tab-snapshots"));
    ASSERT_TRUE(page_shows("No snapshots"));
    shot("installation_snapshots_en");
    go("installations");
    driver_->click(testid("inst-import"));
    ASSERT_TRUE(page_shows("Choose a launcher"));
    shot("import_en");
    shot_storage("Remove unused files", "settings_store_en");
}

// Search and download run against two local fakes, one for the catalogue's answers and one for the
// file itself. The answers, the version entry and the address in "common.json" are all in place
// before the window opens. The download is slowed down so that its progress can be watched, and
// the result is compared with the bytes served.
TEST_F(WindowJourney, SearchesModrinthAndInstallsAModWithProgress) {
    if (!has_command("search_modifications") || !has_command("download_modification"))
        GTEST_SKIP() << "this build's command table has no catalogue commands";
    namespace mr = wrenfold::testing::modrinth;
    mr::ModrinthFake api;
    mr::CdnServer cdn;
    const auto hit = [](std::string id, std::string title, std::vector<std::string> categories) {
        mr::HitFixture h;
        h.project_id = std::move(id);
        h.title = std::move(title);
        h.categories = std::move(categories);
        // The same game version that seed_installation() gives "Modded", so that both hits fit the
        // installation they are to be put into.
        h.versions = {"1.21"};
        return h;
    };
    const auto sodium = hit("AANobbMI", "Sodium", {"fabric", "optimization"});
    const auto lithium = hit("gvQqBUqZ", "Lithium", {"fabric"});
    api.search(mr::projects_json({sodium, lithium}, 0, 20, 2));
    // A jar big enough to come down in visible steps.
    const fs::path built = dir_.path() / "sodium-build.jar";
    write_mod(built, "Sodium", "0.5.8");
    std::string padding(256 * 1024, '\0');
    // The values run through 0 to 250 in mixed order and repeat only after 251 bytes: the first
    // three are 0, 138 and 25. As 251 shares no factor with a block size such as 16 KiB, a lost or
    // swapped piece changes the content and is caught by the comparison at the end.
    for (std::size_t i = 0; i < padding.size(); ++i) padding[i] = static_cast<char>((i * 7919) % 251);
    wrenfold::testing::zip::write_zip(built, {{"fabric.mod.json", R"({"schemaVersion":1,"id":"sodium","name":"Sodium","version":"0.5.8"})"},
                                              {"assets/blob.bin", padding}},
                                      false);
    const std::string bytes = read_file(built);
    // The padding alone makes 16 pieces of 16 KiB. With 200 ms for each, the download lasts about
    // three seconds, long enough for a poll to meet the progress bar halfway.
    const auto file = cdn.file("sodium-0.5.8.jar", bytes,
                               {wrenfold::testing::http::Reply::text(bytes).slowly(16 * 1024, std::chrono::milliseconds(200))});
    // Only Sodium gets a version to download. It is also the first hit in the answer, and the
    // install selector below takes the first match.
    api.versions("AANobbMI", {{.id = "v058", .project_id = "AANobbMI", .version_number = "0.5.8", .files = {file}}});

    // The catalogue answers from the fake; the loopback is never proxied.
    auto settings = read_file(launcher_dir_ / "common.json");
    const std::string at = R"("network_settings":{)";
    // The text goes in right behind the opening brace, so it ends in a comma to join on to
    // "check_updates". The search string must match what SetUp wrote to the letter, without
    // spaces. Done before the start, when the file still has that form.
    settings.insert(settings.find(at) + at.size(), R"("modrinth_base_url":")" + api.base_url() + R"(",)");
    write_file(launcher_dir_ / "common.json", settings);
    seed_installation("Modded");

    open_window();
    go("search");
    ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('[data-testid=\"search-hit\"]').length === 2;"));
    EXPECT_TRUE(page_shows("Lithium"));
    shot("search_ru");

    driver_->type(testid("search-query"), "sodium");
    // Asks the fake and not the page, because the same two hits are the answer to every search and
    // the list would look no different. All recorded requests are searched, since the page has
    // already sent one without words and may send others while the word is being typed.
    ASSERT_TRUE(desk::wait_for([&] {
        for (const auto& r : api.server().requests("/v2/search"))
            if (r.query.find("query=sodium") != std::string::npos) return true;
        return false;
    })) << "no search with the typed words";

    // "Modded" has no mod loader: once it is the target (the installations
    // come with the launcher's start), the page asks before the download.
    const std::string install = "[data-testid=\"search-hit\"] [data-testid=\"search-install\"]";
    ASSERT_TRUE(driver_->wait_until("const b = document.querySelector(" + quoted(install) + ");"
                                    "return !!b && !b.disabled && b.dataset.action === 'ask';"));
    driver_->click(install);
    driver_->click(testid("confirm-yes"));
    // The value wait that follows asks for more than 0 and less than 100, so neither an empty nor
    // a full bar satisfies it. If the bar is missing, Number(undefined) gives NaN, both
    // comparisons are false and the wait goes on.
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"search-progress\"] [role=\"progressbar\"]');"));
    // Byte progress arrives while the file is still coming down.
    EXPECT_TRUE(driver_->wait_until(
        "const v = Number(document.querySelector('[data-testid=\"search-progress\"] [role=\"progressbar\"]')?.getAttribute('aria-valuenow'));"
        "return v > 0 && v < 100;"));
    shot("search_installing_ru");
    // The toast names the mod, not its file.
    ASSERT_TRUE(page_shows("Sodium установлен в Modded"));
    const fs::path jar = installation_dir("Modded") / "mods" / "sodium-0.5.8.jar";
    ASSERT_TRUE(desk::wait_for([&] { return fs::exists(jar); }));
    // Compares the whole file, byte for byte, so a download that was cut short or put together in
    // the wrong order fails even though the jar exists under its proper name.
    EXPECT_EQ(read_file(jar), bytes);

    // The installation lists it with where it came from.
    open_installation();
    ASSERT_TRUE(driver_->wait_until("return !!" + row_with("Sodium") + ";"));

    go("search");
    ASSERT_TRUE(page_shows("Lithium"));
    driver_->click("[data-testid=\"search-hit\"] .hit-main");
    ASSERT_TRUE(page_shows("Версии игры"));
    shot("search_details_ru");
    driver_->click(".dialog-x");

    // The details of a hit, in English.
    go("settings");
    // The language is switched in the running window rather than by use_english(), which works
    // only before a start. One download thus serves the pictures in both languages.
    driver_->click("#set-language option[value=\"en-US\"]");
    driver_->click(testid("settings-save"));
    // Waits until the sidebar itself has changed, so that the search page is opened only after the
    // switch has taken effect.
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"nav-search\"]').innerText.includes('Search');"));
    go("search");
    ASSERT_TRUE(page_shows("Lithium"));
    shot("search_en");
    driver_->click("[data-testid=\"search-hit\"] .hit-main");
    ASSERT_TRUE(page_shows("Game versions"));
    shot("search_details_en");
}

// Builds a small instance folder by hand in the place where the launcher looks for it, then
// imports it through the page. Every number and name checked later comes from the files written
// here: one mod, one world, a display name and a version.
TEST_F(WindowJourney, ImportsAPrismInstance) {
    if (!has_command("detect_launchers") || !has_command("import_launcher_instances"))
        GTEST_SKIP() << "this build's command table has no import commands";
    const fs::path prism = home_ / "data" / "PrismLauncher";
    const fs::path pack = prism / "instances" / "Pack";
    // The display name differs from the folder's name "Pack" on purpose: finding "Fabric Pack" on
    // the page shows that the name was read from this file.
    write_file(pack / "instance.cfg", "[General]\nname=Fabric Pack\ntotalTimePlayed=3600\n");
    write_file(pack / "mmc-pack.json", R"({"formatVersion":1,"components":[
        {"uid":"net.minecraft","cachedVersion":"1.20.1"},
        {"uid":"net.fabricmc.fabric-loader","cachedVersion":"0.15.7"}]})");
    // This jar and the world below are what the page counts as one mod and one world; resource
    // packs and shaders are left out to give the two zeros. The content of "level.dat" is a mere
    // placeholder, as the test asks only that the world is counted.
    write_mod(pack / ".minecraft" / "mods" / "a.jar", "A", "1");
    write_file(pack / ".minecraft" / "saves" / "World" / "level.dat", "level");

    open_window();
    go("installations");
    driver_->click(testid("inst-import"));
    ASSERT_TRUE(driver_->wait_until("return location.hash === '#/import';"));
    // Prism is found with its one instance.
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"launcher-prism\"]')?.innerText.includes('1 сборка');"));
    driver_->click(testid("launcher-prism") + " .launcher-main");
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"import-instance\"]')?.innerText.includes('Fabric Pack');"));
    EXPECT_TRUE(page_shows("1 мод, 0 ресурспаков, 0 шейдеров, 1 мир"));
    shot("import_ru");
    driver_->click(testid("import-go"));
    ASSERT_TRUE(page_shows("Импортирована 1 установка"));
    // What came over is marked done and offered no more.
    EXPECT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"import-instance\"] [data-testid=\"import-done\"]');"));
    EXPECT_FALSE(driver_->execute("return document.querySelector('[data-testid=\"import-instance\"] input').checked;").as_bool());
    // Disabled alone is not enough: the button must also lose its highlighted style, so that it no
    // longer invites a second import of the same instance.
    EXPECT_TRUE(driver_->execute("return document.querySelector('[data-testid=\"import-go\"]').disabled && "
                                 "!document.querySelector('[data-testid=\"import-go\"]').classList.contains('btn-primary');").as_bool());
    shot("import_done_ru");
    ASSERT_TRUE(desk::wait_for([&] { return saved_installation("Fabric Pack").has_value(); }));
    // The version stored for the new installation is the cachedVersion of the net.minecraft
    // component, not that of the loader listed beside it.
    EXPECT_EQ(saved_installation("Fabric Pack")->find("version")->as_string(), "1.20.1");
    go("installations");
    EXPECT_TRUE(driver_->wait_until(
        "return [...document.querySelectorAll('[data-testid=\"inst-card\"]')].some(c => c.innerText.includes('Fabric Pack'));"));
}

// A 64 × 64 skin whose head front is red and everything else transparent;
// with `green_right_arm`, the right arm's front, four pixels wide, is green.
void write_red_head_skin(const fs::path& file, bool green_right_arm = false) {
    // Four bytes a pixel, in the order red, green, blue, alpha. All zero means transparent, so
    // anything not painted below stays invisible in the preview.
    wrenfold::image::Rgba skin{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 0)};
    // Columns and rows 8 to 15 are the front of the head in the skin layout. The first pixel
    // painted is (8 * 64 + 8) * 4 = byte 2080. Only red and alpha are set, which reads back as
    // 255,0,0,255.
    for (int y = 8; y < 16; ++y)
        for (int x = 8; x < 16; ++x) {
            auto* px = &skin.pixels[(y * 64 + x) * 4];
            px[0] = 255, px[3] = 255;
        }
    // The arm's front covers columns 44 to 47 and rows 20 to 31. A slim arm uses only three of the
    // four columns, so painting all four lets one file serve both models: the width seen in the
    // preview then depends on the model alone.
    if (green_right_arm)
        for (int y = 20; y < 32; ++y)
            for (int x = 44; x < 48; ++x) {
                auto* px = &skin.pixels[(y * 64 + x) * 4];
                px[1] = 255, px[3] = 255;
            }
    const auto png = wrenfold::image::encode_png(skin);
    write_file(file, std::string(png.begin(), png.end()));
}

// The name is entered first and the file dropped afterwards, since the drop is what saves the skin
// and it takes the name from the field. The preview is then checked by reading single pixels from
// its canvas.
TEST_F(WindowJourney, SavesADroppedSkinAndShowsItInThePreview) {
    if (!has_command("save_skin_from_file") || !has_command("read_saved_skin"))
        GTEST_SKIP() << "this build's command table has no skin library commands";
    write_red_head_skin(dir_.path() / "downloads" / "Red Head.png");
    open_window();
    go("skins");
    ASSERT_TRUE(page_shows("Сохранённых скинов пока нет"));
    // Setting `value` from a script raises no event, so the input event is sent by hand. Without
    // it the page would keep the old, empty name.
    driver_->execute("const i = document.getElementById('skin-new-name'); i.value = 'Красная голова';"
                     "i.dispatchEvent(new Event('input', {bubbles: true})); return true;");
    drop_uri(testid("skin-add"), "file://" + dir_.path().string() + "/downloads/Red%20Head.png");
    ASSERT_TRUE(driver_->wait_until(
        "return [...document.querySelectorAll('[data-testid=\"skin-item\"]')].some(i => i.innerText.includes('Красная голова'));"));
    // The "saved" note covers none of the workshop's controls (on a slow
    // machine it may be gone already).
    if (const auto covered = controls_under(".toast"); covered != "gone") EXPECT_EQ(covered, "");
    else std::fprintf(stderr, "the saved note was gone before it could be checked\n");
    // The saved skin is chosen and drawn: the head's front face, 8 times
    // larger, is the figure's top middle.
    ASSERT_TRUE(driver_->wait_until(
        "return document.querySelector('.skin-library [data-testid=\"skin-preview\"]')?.dataset.state === 'shown';"));
    // Reads one canvas pixel as "red,green,blue,alpha". The selector starts at the library because
    // the account's part of the page has a preview with the same test id.
    const auto pixel = [&](int x, int y) {
        return driver_->execute("const c = document.querySelector('.skin-library [data-testid=\"skin-preview\"] canvas');"
                                "return Array.from(c.getContext('2d').getImageData(" + std::to_string(x) + ", " +
                                std::to_string(y) + ", 1, 1).data).join(',');")
            .as_string();
    };
    // At 8 canvas pixels to a skin pixel, (36, 4) is column 4 and row 0 of the figure. The arm
    // takes columns 0 to 3, so this is the top left corner of the head. Likewise (4, 100) below is
    // column 0, row 12, in the arm.
    EXPECT_EQ(pixel(36, 4), "255,0,0,255");
    EXPECT_EQ(pixel(4, 100), "0,0,0,0");  // the arm is transparent in this skin
    shot("skins_ru");

    // Slim keeps the choice in the library.
    driver_->execute("const s = document.getElementById('skin-saved-variant'); s.value = 'slim';"
                     "s.dispatchEvent(new Event('change', {bubbles: true})); return true;");
    // Waits for the word for the slim model in the list itself, which shows that the choice
    // reached the saved skin and not just the selection box.
    ASSERT_TRUE(driver_->wait_until(
        "return [...document.querySelectorAll('[data-testid=\"skin-item\"]')].some(i => i.innerText.includes('Тонкая'));"));
}

// A Microsoft account signed in before the window starts, whose tokens the
// fakes know, puts a dropped skin file on the account with the chosen model.
class SkinUploadJourney : public WindowJourney {
  protected:
    // Prepares a signed-in account on disk and the fakes that know it, opens the window, chooses
    // the model and drops the file. It then checks both ends: what the service received, and what
    // the preview draws from the service's answer. `suffix` only names the picture, while
    // `variant` is sent, compared and decides which arm pixel must be empty.
    void upload(const std::string& suffix, const std::string& variant) {
        namespace accounts = wrenfold::testing::accounts;
        namespace profile = wrenfold::profile;
        accounts::MicrosoftFakes fakes;
        fakes.take_skin_uploads();
        profile::MicrosoftProfile account;
        account.username = fakes.player_name();
        // The dereference relies on the fake's player id being a well-formed UUID; parse() gives
        // an optional, and an empty one must not be read.
        account.unique_id = *wrenfold::Uuid::parse(fakes.player_id());
        // One day ahead, far beyond the length of a journey, so neither token runs out while the
        // test is going.
        const auto later = wrenfold::DateTime::now().plus_seconds(86400);
        account.minecraft_token = {"FAKETOKEN-journey-mc", later};
        account.microsoft_token = {"FAKETOKEN-journey-ms", "FAKETOKEN-journey-refresh", later};
        account.created_at = wrenfold::DateTime::now();
        // The fakes must know exactly the tokens written into the profile. Taking them from
        // `account` instead of repeating the text keeps the two in step when one is changed.
        fakes.accept_minecraft_token(account.minecraft_token.access_token);
        fakes.accept_refresh_token(account.microsoft_token.refresh_token);
        profile::ProfilesConfiguration doc;
        doc.accounts.emplace_back(account);
        // Makes the account the selected one, as the skins page shows the account in use.
        doc.current_profile = account.unique_id;
        write_file(launcher_dir_ / "profiles.json", wrenfold::json::to_text(doc));
        const fs::path file = dir_.path() / "downloads" / "Green Arm.png";
        write_red_head_skin(file, true);

        open_window(fakes.services());
        go("skins");
        const std::string preview = "document.querySelector('[data-testid=\"skin-account\"] [data-testid=\"skin-preview\"]')";
        ASSERT_TRUE(driver_->wait_until("return !!" + preview + ";", 60s));
        EXPECT_TRUE(page_shows(fakes.player_name()));
        // The model is chosen before the drop, because the drop starts the upload and the model
        // goes with it. The change event is sent by hand, as a script's assignment raises none.
        driver_->execute("const s = document.getElementById('skin-account-variant'); s.value = " + quoted(variant) +
                         "; s.dispatchEvent(new Event('change', {bubbles: true})); return true;");
        drop_uri(testid("skin-account"), "file://" + dir_.path().string() + "/downloads/Green%20Arm.png");
        ASSERT_TRUE(desk::wait_for([&] { return !fakes.skin_uploads().empty(); }));
        const auto uploads = fakes.skin_uploads();
        // Exactly one: a drop must not be sent twice. It is an ASSERT because the next lines read
        // uploads[0], which needs an element to be there.
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(uploads[0].variant, variant);
        EXPECT_EQ(uploads[0].png, read_file(file));

        // The preview shows what the service now says the account wears: the
        // head, and the arm as wide as the model makes it.
        const auto pixel = [&](int x, int y) {
            return driver_->execute("const c = " + preview + ".querySelector('canvas');"
                                    "return Array.from(c.getContext('2d').getImageData(" + std::to_string(x) + ", " +
                                    std::to_string(y) + ", 1, 1).data).join(',');")
                .as_string();
        };
        ASSERT_TRUE(driver_->wait_until("return " + preview + "?.dataset.state === 'shown';"));
        // "shown" may still describe the skin drawn before the upload, so the red head is polled
        // for. Once it is there the new skin has been drawn, and the pixels below can be read
        // without waiting.
        ASSERT_TRUE(desk::wait_for([&] { return pixel(36, 4) == "255,0,0,255"; }));
        EXPECT_EQ(pixel(12, 100), "0,255,0,255");
        // At 8 canvas pixels to a skin pixel, x = 4 lies in the figure's column 0 and x = 12 in
        // column 1. A classic arm fills columns 0 to 3 and is green at both. A slim one fills only
        // 1 to 3, which leaves column 0 transparent.
        EXPECT_EQ(pixel(4, 100), variant == "slim" ? "0,0,0,0" : "0,255,0,255");
        EXPECT_EQ(driver_->execute("return document.getElementById('skin-account-variant').value;").as_string(), variant);
        shot("skins_account_" + suffix);
    }
};

TEST_F(SkinUploadJourney, UploadsASlimSkinToTheMicrosoftAccount) {
    if (!has_command("account_upload_skin") || !has_command("account_get_textures"))
        GTEST_SKIP() << "this build's command table has no account skin commands";
    // A failed ASSERT inside upload() returns from upload() alone, so it is kept as the last
    // statement: anything added behind it would still run after such a failure.
    upload("ru", "slim");
}

TEST_F(SkinUploadJourney, UploadsAClassicSkinToTheMicrosoftAccountInEnglish) {
    if (!has_command("account_upload_skin") || !has_command("account_get_textures"))
        GTEST_SKIP() << "this build's command table has no account skin commands";
    use_english();
    upload("en", "classic");
}

// The community tabs against the backend's fakes: the social and catalogue
// services are settings, news and the changelog outside origins pointed at
// the same fakes. `texts` are what each tab shows.
struct CommunityTexts {
    // `suffix` names the pictures and also decides which spelling of the dates is expected;
    // `locale` must appear in the news request. The tests fill these by position, so a change of
    // order here must be repeated there.
    std::string suffix, locale, news_title, profile_answer, release_notes;
};

// A 4 × 3 picture of one colour, as a news thumbnail.
std::string thumbnail_png() {
    wrenfold::image::Rgba picture{4, 3, std::vector<std::uint8_t>(4 * 3 * 4, 0)};
    // Twelve pixels, 4 times 3, each opaque blue. The unusual width matters more than the colour,
    // as tour() recognises the picture by it.
    for (std::size_t p = 0; p < 12; ++p) {
        picture.pixels[p * 4 + 2] = 200;
        picture.pixels[p * 4 + 3] = 255;
    }
    const auto png = wrenfold::image::encode_png(picture);
    return std::string(png.begin(), png.end());
}

class CommunityJourney : public WindowJourney {
  protected:
    // Fills the fakes first, then points the launcher at them in two ways: the social and server
    // addresses through "common.json", the rest through the services handed to open_window(). Both
    // have to be ready before the start. The tabs are then visited one after the other, each
    // waited for by a text that only its own answer contains.
    void tour(const CommunityTexts& texts) {
        namespace social = wrenfold::testing::social;
        using wrenfold::testing::http::Reply;
        social::BackendFakes fakes;
        fakes.catalogue("catalog", Reply::json(R"({"content":[{"id":"s1","name":"Wren Survival",)"
                                               R"("address":"play.wren.test","description":"Vanilla survival since 2019"}],"page":{"number":0}})"));
        fakes.social("posts", Reply::json(R"({"items":[{"id":"p1","author":{"nickname":"Tester"},"text":"The first post of the feed"}],"nextCursor":null})"));
        // The address returned here goes into the news post below, so the page learns of the
        // picture only through the post, as it would from the real service.
        const std::string image = fakes.image("wren.png", Reply::text(thumbnail_png()).header("Content-Type", "image/png"));
        fakes.news(Reply::json(social::strapi_answer({social::strapi_post(7, texts.news_title, "Updates", image)}, 1, 1, 1)));
        // to_text() turns the notes into a complete JSON string with its own quotes and escapes,
        // which is why the surrounding text has none at that place.
        fakes.releases(Reply::json(R"({"items":[{"version":"2.0.7","channel":"stable","notes":)" +
                                   wrenfold::json::to_text(texts.release_notes) +
                                   R"(,"pub_date":"2024-05-01T10:00:00Z"}],"page":1,"page_count":1,"total":1})"));
        auto settings = read_file(launcher_dir_ / "common.json");
        const std::string at = R"("network_settings":{)";
        // Ends in a comma because the inserted pair is followed by the settings already in the
        // block. Both addresses share one origin and differ only in their path.
        settings.insert(settings.find(at) + at.size(), R"("social_base_url":")" + fakes.backend.origin() +
                                                           R"(/api/v1/social","servers_base_url":")" + fakes.backend.origin() +
                                                           R"(/api/v1/servers",)");
        write_file(launcher_dir_ / "common.json", settings);

        open_window(fakes.services());
        go("community");
        // The news item with its title, date and the thumbnail from the image host.
        ASSERT_TRUE(page_shows(texts.news_title));
        EXPECT_TRUE(page_shows("About 7"));
        // Dates are written as the page's language writes them.
        EXPECT_TRUE(page_shows(texts.suffix == "ru" ? "Updates · 1 мая 2024 г." : "Updates · May 1, 2024"));
        // A picture that failed to load also counts as complete, but its natural width is 0. The
        // width of 4 shows that the thumbnail was really decoded, and the data address that the
        // launcher passed it on instead of letting the page fetch it.
        EXPECT_TRUE(driver_->wait_until(
            "const i = document.querySelector('[data-testid=\"news-list\"] img.news-image');"
            "return !!i && i.src.startsWith('data:image/png') && i.complete && i.naturalWidth === 4;"));
        // An ASSERT, as the following lines take the first request with at(0), which throws when
        // there is none.
        ASSERT_FALSE(fakes.cms.requests("/api/posts").empty());
        EXPECT_NE(fakes.cms.requests("/api/posts").at(0).query.find("locale=" + texts.locale), std::string::npos)
            << fakes.cms.requests("/api/posts").at(0).query;
        shot("community_news_" + texts.suffix);
        driver_->click(testid("community-feed"));
        ASSERT_TRUE(page_shows("The first post of the feed"));
        EXPECT_TRUE(page_shows("Tester"));
        shot("community_feed_" + texts.suffix);
        driver_->click(testid("community-servers"));
        ASSERT_TRUE(page_shows("Wren Survival"));
        EXPECT_TRUE(page_shows("play.wren.test"));
        // The whole target is compared, so the path added to the configured address, the first
        // page being 0 and the page size of 20 are all fixed by this line.
        EXPECT_EQ(fakes.catalogue_requests("catalog").at(0).target, "/api/v1/servers/catalog?page=0&size=20");
        shot("community_servers_" + texts.suffix);
        driver_->click(testid("community-profile"));
        // No account is set up in this journey, so the expected answer is the request to sign in,
        // not a profile.
        ASSERT_TRUE(page_shows(texts.profile_answer));
        shot("community_profile_" + texts.suffix);
        driver_->click(testid("community-changelog"));
        ASSERT_TRUE(page_shows(texts.release_notes));
        EXPECT_TRUE(driver_->wait_until(
            "return document.querySelector('[data-testid=\"release-list\"]')?.innerText.includes('2.0.7');"));
        // Published at 10:00 UTC, which is May 1 on any clock from UTC-10 to UTC+13. A time close
        // to midnight would make the expected date depend on the machine's time zone.
        EXPECT_TRUE(page_shows(texts.suffix == "ru" ? "Стабильный · 1 мая 2024 г." : "Stable · May 1, 2024"));
        shot("community_changelog_" + texts.suffix);
        // The window goes before the fakes it talks to.
        driver_.reset();
    }
};

TEST_F(CommunityJourney, ShowsTheCommunityAnswersInRussian) {
    if (!has_command("servers_catalog") || !has_command("social_feed")) GTEST_SKIP() << "this build has no community commands";
    tour({"ru", "ru", "Обновление 2.0.7", "Сначала войдите в Wrenfold", "Исправлен вход через Microsoft"});
}

TEST_F(CommunityJourney, ShowsTheCommunityAnswersInEnglish) {
    if (!has_command("servers_catalog") || !has_command("social_feed")) GTEST_SKIP() << "this build has no community commands";
    // Before tour(), which opens the window: the language is read from the file at the start. The
    // Russian journey needs no such line, as the pages come up in Russian without a stored
    // language.
    use_english();
    tour({"en", "en", "Update 2.0.7", "Sign in to Wrenfold first", "Fixed the Microsoft sign-in"});
}

// With the news service out of reach the tab says so and offers to try again.
TEST_F(CommunityJourney, ShowsTheErrorOfAnUnreachableService) {
    if (!has_command("get_news")) GTEST_SKIP() << "this build has no news command";
    // Only the news origin is named, and it leads to a loopback port where nothing listens, so the
    // request fails on the machine itself and needs no fake.
    open_window({{"backend_content", "http://127.0.0.1:9"}});
    go("community");
    // Waits longer than usual, as the error can appear only after the launcher has given up on the
    // request. The button is looked for inside the same error box, so one elsewhere on the page
    // does not count.
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('.community-body .error-state');", 60s));
    EXPECT_TRUE(driver_->wait_until("return !!document.querySelector('.community-body .error-state button');"));
}

}  // namespace
