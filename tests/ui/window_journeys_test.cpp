// The launcher's pages in the real window, driven by WebKitWebDriver under
// Xvfb with a session bus of their own: an installation from a fixture
// catalogue, an offline account, a setting found in "common.json", the
// language switch, Play, and an installation's content folders. Screenshots
// of every page land in the test artifacts.

#include "platform/image/encode.hpp"
#include "support/modrinth/fake.hpp"
#include "support/social/backend_fakes.hpp"
#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace journey;

TEST_F(WindowJourney, CreatesAnInstallationFromTheCatalogue) {
    open_window();
    shot("main_first_start_ru");
    go("installations");
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"inst-card\"]');"));
    const auto cards = driver_->execute("return document.querySelectorAll('[data-testid=\"inst-card\"]').length;");

    driver_->click(testid("inst-new"));
    // The catalogue's releases are offered, the latest chosen; snapshots
    // only when asked for.
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('#inst-version').value === '1.21';"));
    EXPECT_TRUE(driver_->wait_until("return !!document.querySelector('#inst-version option[value=\"1.20.4\"]');"));
    EXPECT_TRUE(driver_->execute("return !document.querySelector('#inst-version option[value=\"24w14a\"]');").as_bool());

    // No name: the form says so and creates nothing.
    driver_->click(testid("inst-save"));
    ASSERT_TRUE(page_shows("Укажите название установки"));
    shot("installation_form_ru");
    driver_->type("#inst-name", "Fixture world");
    driver_->click("#inst-version option[value=\"1.20.4\"]");
    driver_->click(testid("inst-save"));

    ASSERT_TRUE(driver_->wait_until(
        "return [...document.querySelectorAll('[data-testid=\"inst-card\"]')].some(c => c.innerText.includes('Fixture world'));"));
    shot("installations_ru");
    EXPECT_EQ(std::stoi(driver_->execute("return String(document.querySelectorAll('[data-testid=\"inst-card\"]').length);").as_string()),
              std::stoi(cards.number_text()) + 1);
    ASSERT_TRUE(desk::wait_for([&] { return saved_installation("Fixture world").has_value(); }));
    EXPECT_EQ(saved_installation("Fixture world")->find("version")->as_string(), "1.20.4");

    // Selected, it is the one the main page offers to play.
    driver_->click("[data-testid=\"inst-card\"]:last-child .inst-actions button:first-child");
    go("main");
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"main-installation\"]')?.textContent === 'Fixture world';"));
    shot("main_ru");
}

TEST_F(WindowJourney, AddsAnOfflineAccount) {
    open_window();
    go("accounts");
    driver_->element(testid("acc-add-offline"));
    driver_->click(testid("acc-add-offline"));
    driver_->type("#acc-name", "Стив");
    driver_->click(testid("acc-offline-save"));
    ASSERT_TRUE(page_shows("Допустимы только латинские буквы, цифры и _"));
    shot("account_form_ru");
    driver_->clear("#acc-name");
    driver_->type("#acc-name", "Steve_42");
    driver_->click(testid("acc-offline-save"));
    ASSERT_TRUE(driver_->wait_until(
        "return [...document.querySelectorAll('[data-testid=\"acc-row\"]')].some(r => r.innerText.includes('Steve_42'));"));
    // A new account becomes the selected one.
    EXPECT_TRUE(driver_->wait_until(
        "return [...document.querySelectorAll('[data-testid=\"acc-row\"].selected')].some(r => r.innerText.includes('Steve_42'));"));
    shot("accounts_ru");
    EXPECT_TRUE(desk::wait_for([&] {
        return fs::exists(launcher_dir_ / "profiles.json") &&
               read_file(launcher_dir_ / "profiles.json").find("Steve_42") != std::string::npos;
    }));
    go("main");
    EXPECT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"main-account\"]')?.textContent === 'Steve_42';"));
}

TEST_F(WindowJourney, SavesASettingAndSwitchesTheLanguage) {
    open_window();
    go("settings");
    driver_->element("#set-parallel");
    shot("settings_ru");

    // A value out of range is named and nothing is written.
    driver_->clear("#set-parallel");
    driver_->type("#set-parallel", "0");
    driver_->click(testid("settings-save"));
    ASSERT_TRUE(page_shows("Одновременных загрузок: целое число от 1 до 64"));
    EXPECT_EQ(read_file(launcher_dir_ / "common.json").find("\"parallel_downloads\": 0"), std::string::npos);

    driver_->clear("#set-parallel");
    driver_->type("#set-parallel", "5");
    driver_->click("#set-language option[value=\"en-US\"]");
    driver_->click(testid("settings-save"));

    const auto saved = [&] {
        if (!fs::exists(launcher_dir_ / "common.json")) return false;
        try {
            const auto c = wrenfold::json::parse(read_file(launcher_dir_ / "common.json"));
            return c.find("parallel_downloads") && c.find("parallel_downloads")->number_text() == "5" &&
                   c.find("language") && c.find("language")->as_string() == "en-US";
        } catch (const std::exception&) {
            return false;
        }
    };
    ASSERT_TRUE(desk::wait_for(saved)) << read_file(launcher_dir_ / "common.json");
    // The frame follows the language at once.
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"nav-installations\"]').innerText.includes('Installations');"));
    EXPECT_EQ(driver_->execute("return document.documentElement.lang;").as_string(), "en");
    shot("settings_en");
}

TEST_F(WindowJourney, ShowsEveryPageInEnglish) {
    use_english();
    open_window();
    ASSERT_TRUE(page_shows("Play"));
    shot("main_en");
    go("installations");
    driver_->click(testid("inst-new"));
    ASSERT_TRUE(page_shows("New installation"));
    shot("installation_form_en");
    driver_->click(".dialog-x");
    shot("installations_en");
    go("accounts");
    driver_->click(testid("acc-add-offline"));
    driver_->click(testid("acc-offline-save"));
    ASSERT_TRUE(page_shows("A name has 3 to 16 characters"));
    shot("account_form_en");
    driver_->click(".dialog-x");
    shot("accounts_en");
    go("skins");
    shot("skins_en");
    EXPECT_TRUE(page_shows("Offline accounts have no skin service"));
}

TEST_F(WindowJourney, PlayShowsProgressRunningAndTheExit) {
    if (!has_command("start_minecraft"))
        GTEST_SKIP() << "this build's command table has no start_minecraft yet; the journey runs once the launch "
                        "commands are in";
    open_window();
    go("accounts");
    driver_->click(testid("acc-add-offline"));
    driver_->type("#acc-name", "Player_1");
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
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"play-state\"]')?.dataset.state !== 'Idle' || !!document.querySelector('.game-error');", 120s));
    shot("main_play_ru");
    ASSERT_TRUE(driver_->wait_until(state("Idle"), 300s));
    shot("main_after_play_ru");
}


TEST_F(WindowJourney, AddsAModByDroppingItAndSwitchesItOff) {
    if (!has_command("add_mod_files") || !has_command("watch_mods_dir"))
        GTEST_SKIP() << "this build's command table has no content commands";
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
    driver_->execute(
        "const dt = new DataTransfer(); dt.setData('text/uri-list', " +
        quoted("file://" + dir_.path().string() + "/downloads/Fixture%20Mod.jar\r\n") +
        "); const area = document.querySelector('[data-testid=\"content-mods\"]');"
        "for (const type of ['dragenter', 'dragover', 'drop'])"
        "  area.dispatchEvent(new DragEvent(type, {dataTransfer: dt, bubbles: true, cancelable: true}));"
        "return true;");
    ASSERT_TRUE(driver_->wait_until("return !!" + row_with("Fixture Mod") + ";"));
    const fs::path mods = installation_dir("Modded") / "mods";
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
    ASSERT_TRUE(driver_->wait_until("return " + row_with("Fixture Mod") + "?.dataset.filename === 'Fixture Mod.jar.disabled';"));
    EXPECT_TRUE(driver_->execute("return " + row_with("Fixture Mod") + ".classList.contains('off') && !" + row_with("Fixture Mod") +
                                 ".querySelector('[data-testid=\"content-toggle\"]').checked;")
                    .as_bool());
    EXPECT_TRUE(desk::wait_for([&] { return fs::exists(mods / "Fixture Mod.jar.disabled"); }));
    EXPECT_FALSE(fs::exists(mods / "Fixture Mod.jar"));

    // A jar put into the folder by hand shows up through the folder watcher.
    write_mod(mods / "Other.jar", "Other Mod", "0.1");
    ASSERT_TRUE(driver_->wait_until("return !!" + row_with("Other Mod") + ";"));

    // Deleting asks first.
    driver_->execute("return " + row_with("Other Mod") + ".querySelector('[data-testid=\"content-delete\"]').click(), true;");
    driver_->click(testid("confirm-yes"));
    ASSERT_TRUE(driver_->wait_until("return !" + row_with("Other Mod") + ";"));
    EXPECT_TRUE(desk::wait_for([&] { return !fs::exists(mods / "Other.jar"); }));
    shot("installation_mod_off_ru");

    driver_->click(testid("tab-worlds"));
    ASSERT_TRUE(driver_->wait_until("return /\\d/.test(document.querySelector('[data-testid=\"worlds-size\"]')?.innerText ?? '');"));
    shot("installation_worlds_ru");
    driver_->click(testid("tab-snapshots"));
    ASSERT_TRUE(page_shows("Снимков нет"));
    shot("installation_snapshots_ru");
    shot_storage("Удалить неиспользуемые файлы", "settings_store_ru");
}

TEST_F(WindowJourney, ShowsAnInstallationsContentInEnglish) {
    if (!has_command("get_installation_mods")) GTEST_SKIP() << "this build's command table has no content commands";
    use_english();
    seed_installation("Modded");
    write_mod(installation_dir("Modded") / "mods" / "sodium.jar", "Sodium", "0.5.8");
    write_mod(installation_dir("Modded") / "mods" / "lithium.jar.disabled", "Lithium", "0.12.1");
    open_window();
    open_installation();
    ASSERT_TRUE(driver_->wait_until("return !!" + row_with("Lithium") + " && !!" + row_with("Sodium") + ";"));
    EXPECT_EQ(driver_->execute("return document.querySelector('.detail-title-text .muted').innerText;").as_string(), "1.21 · Vanilla");
    shot("installation_mods_en");
    driver_->click(testid("tab-resourcepacks"));
    ASSERT_TRUE(page_shows("Resource packs: nothing here yet"));
    shot("installation_resourcepacks_en");
    driver_->click(testid("tab-shaders"));
    ASSERT_TRUE(page_shows("Shader packs: nothing here yet"));
    shot("installation_shaders_en");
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
    for (std::size_t i = 0; i < padding.size(); ++i) padding[i] = static_cast<char>((i * 7919) % 251);
    wrenfold::testing::zip::write_zip(built, {{"fabric.mod.json", R"({"schemaVersion":1,"id":"sodium","name":"Sodium","version":"0.5.8"})"},
                                              {"assets/blob.bin", padding}},
                                      false);
    const std::string bytes = read_file(built);
    const auto file = cdn.file("sodium-0.5.8.jar", bytes,
                               {wrenfold::testing::http::Reply::text(bytes).slowly(16 * 1024, std::chrono::milliseconds(200))});
    api.versions("AANobbMI", {{.id = "v058", .project_id = "AANobbMI", .version_number = "0.5.8", .files = {file}}});

    // The catalogue answers from the fake; the loopback is never proxied.
    auto settings = read_file(launcher_dir_ / "common.json");
    const std::string at = R"("network_settings":{)";
    settings.insert(settings.find(at) + at.size(), R"("modrinth_base_url":")" + api.base_url() + R"(",)");
    write_file(launcher_dir_ / "common.json", settings);
    seed_installation("Modded");

    open_window();
    go("search");
    ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('[data-testid=\"search-hit\"]').length === 2;"));
    EXPECT_TRUE(page_shows("Lithium"));
    shot("search_ru");

    driver_->type(testid("search-query"), "sodium");
    ASSERT_TRUE(desk::wait_for([&] {
        for (const auto& r : api.server().requests("/v2/search"))
            if (r.query.find("query=sodium") != std::string::npos) return true;
        return false;
    })) << "no search with the typed words";

    driver_->click("[data-testid=\"search-hit\"] [data-testid=\"search-install\"]");
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"search-progress\"] [role=\"progressbar\"]');"));
    // Byte progress arrives while the file is still coming down.
    EXPECT_TRUE(driver_->wait_until(
        "const v = Number(document.querySelector('[data-testid=\"search-progress\"] [role=\"progressbar\"]')?.getAttribute('aria-valuenow'));"
        "return v > 0 && v < 100;"));
    shot("search_installing_ru");
    ASSERT_TRUE(page_shows("sodium-0.5.8.jar установлен в Modded"));
    const fs::path jar = installation_dir("Modded") / "mods" / "sodium-0.5.8.jar";
    ASSERT_TRUE(desk::wait_for([&] { return fs::exists(jar); }));
    EXPECT_EQ(read_file(jar), bytes);

    // The installation lists it with where it came from.
    open_installation();
    ASSERT_TRUE(driver_->wait_until("return !!" + row_with("Sodium") + ";"));

    // The details of a hit, in English.
    go("settings");
    driver_->click("#set-language option[value=\"en-US\"]");
    driver_->click(testid("settings-save"));
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"nav-search\"]').innerText.includes('Search');"));
    go("search");
    ASSERT_TRUE(page_shows("Lithium"));
    shot("search_en");
    driver_->click("[data-testid=\"search-hit\"] .hit-main");
    ASSERT_TRUE(page_shows("Game versions"));
    shot("search_details_en");
}

TEST_F(WindowJourney, ImportsAPrismInstance) {
    if (!has_command("detect_launchers") || !has_command("import_launcher_instances"))
        GTEST_SKIP() << "this build's command table has no import commands";
    const fs::path prism = home_ / "data" / "PrismLauncher";
    const fs::path pack = prism / "instances" / "Pack";
    write_file(pack / "instance.cfg", "[General]\nname=Fabric Pack\ntotalTimePlayed=3600\n");
    write_file(pack / "mmc-pack.json", R"({"formatVersion":1,"components":[
        {"uid":"net.minecraft","cachedVersion":"1.20.1"},
        {"uid":"net.fabricmc.fabric-loader","cachedVersion":"0.15.7"}]})");
    write_mod(pack / ".minecraft" / "mods" / "a.jar", "A", "1");
    write_file(pack / ".minecraft" / "saves" / "World" / "level.dat", "level");

    open_window();
    go("installations");
    driver_->click(testid("inst-import"));
    ASSERT_TRUE(driver_->wait_until("return location.hash === '#/import';"));
    // Prism is found with its one instance.
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"launcher-prism\"]')?.innerText.includes('Сборок: 1');"));
    driver_->click(testid("launcher-prism") + " .launcher-main");
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"import-instance\"]')?.innerText.includes('Fabric Pack');"));
    EXPECT_TRUE(page_shows("моды 1, ресурспаки 0, шейдеры 0, миры 1"));
    shot("import_ru");
    driver_->click(testid("import-go"));
    ASSERT_TRUE(page_shows("Импортировано установок: 1"));
    ASSERT_TRUE(desk::wait_for([&] { return saved_installation("Fabric Pack").has_value(); }));
    EXPECT_EQ(saved_installation("Fabric Pack")->find("version")->as_string(), "1.20.1");
    go("installations");
    EXPECT_TRUE(driver_->wait_until(
        "return [...document.querySelectorAll('[data-testid=\"inst-card\"]')].some(c => c.innerText.includes('Fabric Pack'));"));
}

// A 64 × 64 skin whose head front is red and everything else transparent.
void write_red_head_skin(const fs::path& file) {
    wrenfold::image::Rgba skin{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 0)};
    for (int y = 8; y < 16; ++y)
        for (int x = 8; x < 16; ++x) {
            auto* px = &skin.pixels[(y * 64 + x) * 4];
            px[0] = 255, px[3] = 255;
        }
    const auto png = wrenfold::image::encode_png(skin);
    write_file(file, std::string(png.begin(), png.end()));
}

TEST_F(WindowJourney, SavesADroppedSkinAndShowsItInThePreview) {
    if (!has_command("save_skin_from_file") || !has_command("read_saved_skin"))
        GTEST_SKIP() << "this build's command table has no skin library commands";
    write_red_head_skin(dir_.path() / "downloads" / "Red Head.png");
    open_window();
    go("skins");
    ASSERT_TRUE(page_shows("Сохранённых скинов пока нет"));
    driver_->execute("const i = document.getElementById('skin-new-name'); i.value = 'Красная голова';"
                     "i.dispatchEvent(new Event('input', {bubbles: true})); return true;");
    driver_->execute(
        "const dt = new DataTransfer(); dt.setData('text/uri-list', " +
        quoted("file://" + dir_.path().string() + "/downloads/Red%20Head.png\r\n") +
        "); const area = document.querySelector('[data-testid=\"skin-add\"]');"
        "for (const type of ['dragenter', 'dragover', 'drop'])"
        "  area.dispatchEvent(new DragEvent(type, {dataTransfer: dt, bubbles: true, cancelable: true}));"
        "return true;");
    ASSERT_TRUE(driver_->wait_until(
        "return [...document.querySelectorAll('[data-testid=\"skin-item\"]')].some(i => i.innerText.includes('Красная голова'));"));
    // The saved skin is chosen and drawn: the head's front face, 8 times
    // larger, is the figure's top middle.
    ASSERT_TRUE(driver_->wait_until(
        "return document.querySelector('.skin-library [data-testid=\"skin-preview\"]')?.dataset.state === 'shown';"));
    const auto pixel = [&](int x, int y) {
        return driver_->execute("const c = document.querySelector('.skin-library [data-testid=\"skin-preview\"] canvas');"
                                "return Array.from(c.getContext('2d').getImageData(" + std::to_string(x) + ", " +
                                std::to_string(y) + ", 1, 1).data).join(',');")
            .as_string();
    };
    EXPECT_EQ(pixel(36, 4), "255,0,0,255");
    EXPECT_EQ(pixel(4, 100), "0,0,0,0");  // the arm is transparent in this skin
    shot("skins_ru");

    // Slim keeps the choice in the library.
    driver_->execute("const s = document.getElementById('skin-saved-variant'); s.value = 'slim';"
                     "s.dispatchEvent(new Event('change', {bubbles: true})); return true;");
    ASSERT_TRUE(driver_->wait_until(
        "return [...document.querySelectorAll('[data-testid=\"skin-item\"]')].some(i => i.innerText.includes('Тонкая'));"));
}

// The community tabs against the backend's fakes (the social and catalogue
// services are settings; news and the changelog have fixed origins, closed
// here, so they show their errors). `texts` are what each tab shows.
struct CommunityTexts {
    std::string suffix, profile_answer;
};

class CommunityJourney : public WindowJourney {
  protected:
    void tour(const CommunityTexts& texts) {
        namespace social = wrenfold::testing::social;
        using wrenfold::testing::http::Reply;
        social::BackendFakes fakes;
        fakes.catalogue("catalog", Reply::json(R"({"content":[{"id":"s1","name":"Wren Survival",)"
                                               R"("address":"play.wren.test","description":"Vanilla survival since 2019"}],"page":{"number":0}})"));
        fakes.social("posts", Reply::json(R"({"items":[{"id":"p1","author":{"nickname":"Tester"},"text":"The first post of the feed"}],"nextCursor":null})"));
        auto settings = read_file(launcher_dir_ / "common.json");
        const std::string at = R"("network_settings":{)";
        settings.insert(settings.find(at) + at.size(), R"("social_base_url":")" + fakes.backend.origin() +
                                                           R"(/api/v1/social","servers_base_url":")" + fakes.backend.origin() +
                                                           R"(/api/v1/servers",)");
        write_file(launcher_dir_ / "common.json", settings);

        open_window();
        go("community");
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('.community-body .error-state');", 60s));
        shot("community_news_" + texts.suffix);
        driver_->click(testid("community-feed"));
        ASSERT_TRUE(page_shows("The first post of the feed"));
        EXPECT_TRUE(page_shows("Tester"));
        shot("community_feed_" + texts.suffix);
        driver_->click(testid("community-servers"));
        ASSERT_TRUE(page_shows("Wren Survival"));
        EXPECT_TRUE(page_shows("play.wren.test"));
        EXPECT_EQ(fakes.catalogue_requests("catalog").at(0).target, "/api/v1/servers/catalog?page=0&size=20");
        shot("community_servers_" + texts.suffix);
        driver_->click(testid("community-profile"));
        ASSERT_TRUE(page_shows(texts.profile_answer));
        shot("community_profile_" + texts.suffix);
        driver_->click(testid("community-changelog"));
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('.community-body .error-state');", 60s));
        shot("community_changelog_" + texts.suffix);
    }
};

TEST_F(CommunityJourney, ShowsTheCommunityAnswersInRussian) {
    if (!has_command("servers_catalog") || !has_command("social_feed")) GTEST_SKIP() << "this build has no community commands";
    tour({"ru", "Сначала войдите в Wrenfold"});
}

TEST_F(CommunityJourney, ShowsTheCommunityAnswersInEnglish) {
    if (!has_command("servers_catalog") || !has_command("social_feed")) GTEST_SKIP() << "this build has no community commands";
    use_english();
    tour({"en", "Sign in to Wrenfold first"});
}

}  // namespace
