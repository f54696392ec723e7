// One installation's page in the real window: its worlds as the storage
// report lists them, with the picture the game saved for a world and the
// letters for one without; the Play menu's start under Java Flight Recorder,
// held at its version document and cancelled; a start that joins a server
// once its address is right, and the folders menu; and OptiFine picked in the
// installation form from the list a loopback backend serves. Both languages.

#include "installation/model.hpp"
#include "platform/image/encode.hpp"
#include "platform/nbt/nbt.hpp"
#include "profile/model.hpp"
#include "support/http/scripted_server.hpp"
#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace {

using namespace journey;
using wrenfold::testing::http::Reply;
using wrenfold::testing::http::ScriptedServer;
namespace nbt = wrenfold::nbt;

struct Texts {
    std::string suffix;
    std::string count;         // the number of worlds beside the total
    std::string jfr;           // the profiler start in the Play menu
    std::string version_kind;  // the start of the chosen version's details
    std::string optifine_none; // the form's "no OptiFine"
    std::string own_folder;    // the folders menu's first line
    std::string no_address;    // the join dialog's answer to an empty address
};

const Texts kRussian{.suffix = "ru",
                     .count = "2 мира",
                     .jfr = "Запустить с Java Flight Recorder",
                     .version_kind = "Релиз, вышла",
                     .optifine_none = "Нет",
                     .own_folder = "Папка этой установки",
                     .no_address = "Введите адрес сервера"};
const Texts kEnglish{.suffix = "en",
                     .count = "2 worlds",
                     .jfr = "Start with Java Flight Recorder",
                     .version_kind = "Release, released",
                     .optifine_none = "None",
                     .own_folder = "This installation's folder",
                     .no_address = "Type the server's address"};

void PrintTo(const Texts& texts, std::ostream* os) { *os << texts.suffix; }

// A world folder as the game leaves it: "level.dat" with the world's own
// name and last play time, and its picture when `icon` is set.
void write_world(const fs::path& folder, const std::string& level_name, bool icon) {
    nbt::Compound data;
    data.set("LevelName", nbt::Tag{level_name});
    data.set("LastPlayed", nbt::Tag{std::int64_t{1718000000000}});
    data.set("version", nbt::Tag{std::int32_t{19133}});
    nbt::Compound root;
    root.set("Data", nbt::Tag{data});
    const auto bytes = nbt::write(nbt::Document{.name = "", .root = nbt::Tag{root}});
    write_file(folder / "level.dat", std::string(bytes.begin(), bytes.end()));
    write_file(folder / "region" / "r.0.0.mca", std::string(8192, '\1'));
    if (icon) {
        wrenfold::image::Rgba picture{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 255)};
        for (std::size_t p = 0; p < 64 * 64; ++p) picture.pixels[p * 4 + 2] = 40;
        const auto png = wrenfold::image::encode_png(picture);
        write_file(folder / "icon.png", std::string(png.begin(), png.end()));
    }
}

class InstallationJourney : public WindowJourney, public ::testing::WithParamInterface<Texts> {
  protected:
    void SetUp() override {
        WindowJourney::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const auto* name : {"get_storage_info", "start_minecraft_with_profiler", "get_optifine_versions", "stop_minecraft"})
            if (!has_command(name)) GTEST_SKIP() << "this build's command table has no " << name;
        if (GetParam().suffix == "en") use_english();
        // The client waits longer than the hold lasts, so only Cancel ends
        // the launch.
        auto settings = read_file(launcher_dir_ / "common.json");
        settings.replace(settings.find(R"("check_updates":false)"), 0, R"("request_timeout":300,)");
        write_file(launcher_dir_ / "common.json", settings);
        meta_.route("/held/1.21.json", Reply::json("{}").after(std::chrono::minutes(10)));
        write_version_list(meta_.url("/held/1.21.json"));
        namespace model = wrenfold::installation::model;
        model::InstallationConfiguration registry;
        auto inst = model::Installation::make("Worlds", "1.21");
        inst.id = "Worlds";
        registry.installations = {inst};
        registry.current_installation = "Worlds";
        write_file(launcher_dir_ / "installations.json", wrenfold::json::to_text(registry));
        write_file(launcher_dir_ / "profiles.json", wrenfold::json::to_text(wrenfold::profile::ProfilesConfiguration()));
        // Two worlds, the game's own names in their level.dat differing from
        // the folders'; one saved a picture.
        const auto saves = installation_dir("Worlds") / "saves";
        write_world(saves / "Alpha Base", "Castle of Alpha", true);
        write_world(saves / "Зимний лес", "Winter", false);
        write_file(saves / "stray.txt", "not a world");
        write_mod(installation_dir("Worlds") / "mods" / "fixture.jar", "Fixture", "1.0");
    }

    ScriptedServer meta_;
};

TEST_P(InstallationJourney, ListsTheWorldsWithTheirPicturesAndTheTotal) {
    const auto& texts = GetParam();
    open_window();
    open_installation("Worlds");
    driver_->click(testid("tab-worlds"));
    ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('[data-testid=\"world-row\"]').length === 2;"));
    // The folder names, in order; the game's own names come from no command.
    EXPECT_EQ(driver_->execute("return [...document.querySelectorAll('[data-testid=\"world-name\"]')].map(n => n.textContent).join('|');")
                  .as_string(),
              "Alpha Base|Зимний лес");
    EXPECT_EQ(driver_->text_of(testid("worlds-count")), texts.count);
    EXPECT_FALSE(driver_->execute("return document.body.innerText.includes('stray.txt');").as_bool());
    // Each world's size and the saves folder's total are counted.
    EXPECT_TRUE(driver_->execute("return [...document.querySelectorAll('[data-testid=\"world-size\"]')].every(s => /^[1-9]/.test(s.textContent)) && "
                                 "/^[1-9]/.test(document.querySelector('[data-testid=\"worlds-size\"]').textContent);")
                    .as_bool());
    // The saved picture is served from the world's folder; the other world
    // shows its letters.
    const std::string alpha = "[...document.querySelectorAll('[data-testid=\"world-row\"]')][0]";
    const std::string winter = "[...document.querySelectorAll('[data-testid=\"world-row\"]')][1]";
    ASSERT_TRUE(driver_->wait_until("const i = " + alpha + ".querySelector('img.world-icon'); return !!i && i.complete && i.naturalWidth === 64;"));
    EXPECT_TRUE(driver_->execute("return !" + winter + ".querySelector('img') && !!" + winter + ".querySelector('.initials');").as_bool());
    // Every row has its open button, named after its world.
    EXPECT_TRUE(driver_->execute("return [...document.querySelectorAll('[data-testid=\"world-open\"]')].map(b => b.getAttribute('aria-label')).every((l, i) => "
                                 "l.endsWith(['Alpha Base', 'Зимний лес'][i]));")
                    .as_bool());
    shot("installation_worlds_" + texts.suffix);
}

TEST_P(InstallationJourney, StartsUnderJavaFlightRecorderFromThePlayMenu) {
    const auto& texts = GetParam();
    open_window();
    open_installation("Worlds");
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('.detail-actions [data-testid=\"play\"]:not(:disabled)');", 30s));
    driver_->click(testid("play-more"));
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('.play-menu').open;"));
    // The four ways to start, each said in the page's language.
    EXPECT_TRUE(driver_->execute("return ['fast', 'jfr', 'visualvm', 'connect'].every(v => "
                                 "document.querySelector('[data-testid=\"play-' + v + '\"]')?.offsetWidth > 0);")
                    .as_bool());
    EXPECT_TRUE(driver_->text_of(testid("play-jfr")).starts_with(texts.jfr));
    shot("installation_play_menu_" + texts.suffix);

    driver_->click(testid("play-jfr"));
    ASSERT_TRUE(desk::wait_for([&] { return !meta_.requests("/held/1.21.json").empty(); }, 60s));
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('.detail-actions [data-testid=\"play-state\"]')?.dataset.state === 'Downloading';"));
    // The menu is gone while the launch is under way.
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('[data-testid=\"play-more\"]');").as_bool());
    EXPECT_TRUE(driver_->execute("return window.wrenfold.invoke('get_game_state', {}).then(s => JSON.stringify(s).includes('Worlds'));").as_bool());
    shot("installation_jfr_started_" + texts.suffix);

    driver_->click(".detail-actions " + testid("play-cancel"));
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('.detail-actions [data-testid=\"play-state\"]')?.dataset.state === 'Idle';", 30s));
    EXPECT_EQ(driver_->execute("return window.wrenfold.invoke('get_game_state', {}).then(s => JSON.stringify(s));").as_string(), "{}");
}

TEST_P(InstallationJourney, JoinsAServerFromThePlayMenuAfterTheAddressIsRight) {
    const auto& texts = GetParam();
    open_window();
    open_installation("Worlds");
    // The folders menu, its lines in the page's language.
    driver_->click(testid("detail-folders"));
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"detail-game-path\"]')?.offsetWidth > 0;"));
    EXPECT_EQ(driver_->text_of(testid("detail-own-folder")), texts.own_folder);
    shot("installation_folders_" + texts.suffix);
    driver_->click(testid("detail-folders"));

    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('.detail-actions [data-testid=\"play\"]:not(:disabled)');", 30s));
    driver_->click(testid("play-more"));
    driver_->click(testid("play-connect"));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[role=\"dialog\"] [data-testid=\"connect-address\"]');"));
    // No start without an address, nor with one that is none.
    driver_->click(testid("connect-start"));
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('#connect-address-problem')?.textContent === " + quoted(texts.no_address) + ";"));
    driver_->type(testid("connect-address"), "not an address:99999");
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('#connect-address').getAttribute('aria-invalid') === 'true' && "
                                    "!!document.querySelector('#connect-address-problem');"));
    shot("installation_join_" + texts.suffix);
    EXPECT_TRUE(meta_.requests("/held/1.21.json").empty());

    driver_->clear(testid("connect-address"));
    driver_->type(testid("connect-address"), "play.example.org:25565");
    driver_->click(testid("connect-start"));
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[role=\"dialog\"]');"));
    ASSERT_TRUE(desk::wait_for([&] { return !meta_.requests("/held/1.21.json").empty(); }, 60s));
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('.detail-actions [data-testid=\"play-state\"]')?.dataset.state === 'Downloading';"));
    driver_->click(".detail-actions " + testid("play-cancel"));
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('.detail-actions [data-testid=\"play-state\"]')?.dataset.state === 'Idle';", 30s));
    // The installation's own server setting is untouched.
    const auto saved = saved_installation("Worlds");
    ASSERT_TRUE(saved);
    const auto* other = saved->find("other_settings");
    const auto* server = other ? other->find("server") : nullptr;
    EXPECT_TRUE(!server || server->is_null());
}

TEST_P(InstallationJourney, PicksOptiFineInTheFormFromTheBackendsList) {
    const auto& texts = GetParam();
    ScriptedServer backend;
    backend.route("/api/v1/updater/public/optifine", Reply::json(R"([
  {"mcversion": "1.21", "type": "HD_U", "patch": "J1", "filename": "OptiFine_1.21_HD_U_J1.jar", "forge": null},
  {"mcversion": "1.21", "type": "HD_U", "patch": "J2_pre1", "filename": "preview_OptiFine_1.21_HD_U_J2_pre1.jar", "forge": null},
  {"mcversion": "1.20.4", "type": "HD_U", "patch": "I7", "filename": "OptiFine_1.20.4_HD_U_I7.jar", "forge": "Forge 49.0.3"}
])"));
    open_window({{"backend", backend.origin()}});
    // The catalogue takes the list at its refresh after the start.
    ASSERT_TRUE(desk::wait_for(
        [&] {
            return driver_->execute("return window.wrenfold.invoke('get_optifine_versions', {version: '1.21'}).then(l => l.length === 2, () => false);").as_bool();
        },
        60s));

    go("installations");
    const std::string card = "[...document.querySelectorAll('[data-testid=\"inst-card\"]')].find(c => "
                             "c.querySelector('.inst-card-name')?.textContent === 'Worlds')";
    ASSERT_TRUE(driver_->wait_until("return !!" + card + ";"));
    driver_->execute("return " + card + ".querySelector('.inst-actions > .btn:nth-of-type(2)').click(), true;");
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"inst-optifine\"]')?.options.length === 3;"));
    EXPECT_EQ(driver_->execute("return [...document.querySelector('[data-testid=\"inst-optifine\"]').options].map(o => o.value).join('|');").as_string(),
              "|HD U J1|HD U J2 pre1");
    EXPECT_EQ(driver_->execute("return document.querySelector('[data-testid=\"inst-optifine\"]').options[0].textContent;").as_string(),
              texts.optifine_none);
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"inst-version-details\"]')?.textContent.startsWith(" +
                                    quoted(texts.version_kind) + ");"));
    driver_->execute("const s = document.querySelector('[data-testid=\"inst-optifine\"]'); s.value = 'HD U J1';"
                     "s.dispatchEvent(new Event('change', {bubbles: true})); return true;");
    shot("installation_form_optifine_" + texts.suffix);
    driver_->click(testid("inst-save"));
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[role=\"dialog\"]');"));

    // Stored with the installation, as the catalogue gave it.
    ASSERT_TRUE(desk::wait_for(
        [&] {
            const auto saved = saved_installation("Worlds");
            const auto* optifine = saved ? saved->find("optifine") : nullptr;
            return optifine && optifine->find("patch") && optifine->find("patch")->as_string() == "J1";
        },
        30s));
    const auto saved = saved_installation("Worlds");
    EXPECT_EQ(saved->find("optifine")->find("filename")->as_string(), "OptiFine_1.21_HD_U_J1.jar");
    EXPECT_EQ(saved->find("optifine")->find("mcversion")->as_string(), "1.21");
    // Its page names the build.
    open_installation("Worlds");
    ASSERT_TRUE(page_shows("OptiFine HD U J1"));
    shot("installation_optifine_" + texts.suffix);
}

INSTANTIATE_TEST_SUITE_P(Languages, InstallationJourney, ::testing::Values(kRussian, kEnglish),
                         [](const auto& info) { return info.param.suffix; });

}  // namespace
