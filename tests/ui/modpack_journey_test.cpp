// A modpack in the real window: installed from the fake Modrinth as a new
// installation, then updated from its tab. An update whose file the CDN
// refuses is taken back from its snapshot and says in the page's words which
// file failed;
// one that goes through leaves a snapshot that the Snapshots tab restores and
// deletes; one whose pack names a file outside the game folder says it left
// that file out; one held on a file that the player cancels is taken back,
// as is a new pack held on a file, both saying the server holds them;
// one whose archive is damaged says so in its own sentence; Play while an
// update is held says why it is refused and starts nothing.
// Russian and English; the failures also in the other four languages.

#include "installation/snapshot/dir_key.hpp"
#include "platform/json/codec.hpp"
#include "profile/model.hpp"
#include "support/modpacks/pack_fixture.hpp"
#include "support/modrinth/fake.hpp"
#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace {

using namespace journey;
namespace mr = wrenfold::testing::modrinth;
using wrenfold::testing::http::Reply;
using wrenfold::testing::modpacks::PackFixture;

// What the pages say in one language.
struct Texts {
    std::string suffix;
    std::string tag;  // the window's language
    std::string installed;
    std::string snapshot_phase, rollback_phase;
    std::string rolled_back;  // the answer's text before the failure itself
    std::string not_found;    // the failure itself, in the page's words
    std::string failed_title;
    std::string snapshot_step;
    std::string applied;
    std::string offer;
    std::string update_reason;
    std::string restored;
    std::string no_snapshots;
    std::string skipped_unsafe;
    std::string cancelled = "";  // the toast of a cancelled update
    std::string damaged_archive = "";  // what a pack's damaged archive reads as
    std::string waiting = "";          // the note of a download the server holds
    std::string busy = "";             // a Play refused while the update holds the installation
    std::string not_started = "";      // that refusal's title
    std::string bytes_of = "";         // between the bytes in place and all of them
};

const Texts kRussian{
    .suffix = "ru",
    .tag = "ru-RU",
    .installed = "Сборка Fixture Pack установлена как новая установка",
    .snapshot_phase = "Снимок установки",
    .rollback_phase = "Откат обновления",
    .rolled_back = "Обновление не удалось, установка возвращена как была: ",
    .not_found = "На сервисе нет файла «mods/alpha-2.jar» (HTTP 404): возможно, его удалили.",
    .failed_title = "Сборка не обновлена",
    .snapshot_step = "Перед изменениями делается снимок установки",
    .applied = "Сборка обновлена",
    .offer = "Сборка Fixture Pack обновлена",
    .update_reason = "Перед обновлением сборки",
    .restored = "Снимок восстановлен",
    .no_snapshots = "Снимков нет",
    .skipped_unsafe = "../outside.txt: сборка положила бы его за пределы папки установки, поэтому он отклонён.",
    .cancelled = "Отменено: установка осталась как была",
    .damaged_archive = "Архив сборки повреждён или получен не полностью",
    .waiting = "Ждём ответа сервера…",
    .busy = "Файлы этой установки сейчас заменяются (обновление или переустановка сборки, восстановление снимка). "
            "Дождитесь окончания или отмените его и попробуйте снова.",
    .not_started = "Игра не запущена",
    .bytes_of = " из ",
};

const Texts kEnglish{
    .suffix = "en",
    .tag = "en-US",
    .installed = "The modpack Fixture Pack is a new installation",
    .snapshot_phase = "Taking a snapshot",
    .rollback_phase = "Taking the update back",
    .rolled_back = "The update failed and the installation is back as it was: ",
    .not_found = "The service has no file \"mods/alpha-2.jar\" (HTTP 404): it may have been removed.",
    .failed_title = "The modpack was not updated",
    .snapshot_step = "Before anything changes, a snapshot of the installation is taken",
    .applied = "The modpack is updated",
    .offer = "Fixture Pack was updated",
    .update_reason = "Before a modpack update",
    .restored = "The snapshot is restored",
    .no_snapshots = "No snapshots",
    .skipped_unsafe = "../outside.txt: the pack would put it outside the installation's folder, so it was refused.",
    .cancelled = "Cancelled: the installation is as it was",
    .damaged_archive = "The modpack archive is damaged or incomplete",
    .waiting = "Waiting for the server…",
    .busy = "This installation's files are being replaced (a modpack update, a reinstall or a snapshot restore). "
            "Wait until that has finished, or cancel it, then try again.",
    .not_started = "The game was not started",
    .bytes_of = " of ",
};

// The other languages, for the pictures of a failed update: the words of
// the answer in them are the tables', which the page's unit tests check.
const Texts kSpanish{.suffix = "es", .tag = "es-ES", .installed = "El modpack Fixture Pack es una nueva instalación",
                     .rolled_back = "La actualización ha fallado y la instalación ha vuelto a como estaba: ",
                     .not_found = "El servicio no tiene el archivo «mods/alpha-2.jar» (HTTP 404): puede que se haya eliminado.",
                     .failed_title = "El modpack no se ha actualizado",
                     .damaged_archive = "El archivo del modpack está dañado o incompleto"};
const Texts kGerman{.suffix = "de", .tag = "de-DE", .installed = "Das Modpack Fixture Pack ist jetzt eine neue Installation",
                    .rolled_back = "Das Update ist fehlgeschlagen, die Installation ist wieder wie vorher: ",
                    .not_found = "Der Dienst hat die Datei „mods/alpha-2.jar“ nicht (HTTP 404): Vielleicht wurde sie entfernt.",
                    .failed_title = "Das Modpack wurde nicht aktualisiert",
                    .damaged_archive = "Das Modpack-Archiv ist beschädigt oder unvollständig"};
const Texts kFrench{.suffix = "fr", .tag = "fr-FR", .installed = "Le modpack Fixture Pack est une nouvelle installation",
                    .rolled_back = "La mise à jour a échoué et l’installation est revenue à son état d’avant : ",
                    .not_found = "Le service n’a pas le fichier « mods/alpha-2.jar » (HTTP 404) : il a peut-être été retiré.",
                    .failed_title = "Le modpack n’a pas été mis à jour",
                    .damaged_archive = "L’archive du modpack est endommagée ou incomplète"};
const Texts kUkrainian{.suffix = "uk", .tag = "uk-UA", .installed = "Збірку Fixture Pack встановлено як нове встановлення",
                       .rolled_back = "Оновлення не вдалося, встановлення повернуто до попереднього стану: ",
                       .not_found = "На сервісі немає файлу «mods/alpha-2.jar» (HTTP 404): можливо, його видалили.",
                       .failed_title = "Збірку не оновлено",
                       .damaged_archive = "Архів збірки пошкоджено або отримано не повністю"};

void PrintTo(const Texts& texts, std::ostream* os) { *os << texts.suffix; }

// Every file below `dir` with its content, but the listing's cache, which
// the page's own listing rewrites whenever it looks.
std::map<std::string, std::string> contents_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file() && !e.path().filename().string().starts_with(".mod_cache.json"))
            out[fs::relative(e.path(), dir).generic_string()] = read_file(e.path());
    return out;
}

class ModpackJourney : public WindowJourney, public ::testing::WithParamInterface<Texts> {
  protected:
    void SetUp() override {
        WindowJourney::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!has_command("install_modpack") || !has_command("apply_modpack_update") ||
            !has_command("restore_installation_snapshot"))
            GTEST_SKIP() << "this build's command table has no modpack commands";
        use_language(GetParam().tag);
        mr::HitFixture hit;
        hit.project_id = "fixpack";
        hit.title = "Fixture Pack";
        hit.categories = {"fabric"};
        hit.versions = {"1.20.1"};
        api.search(mr::projects_json({hit}, 0, 20, 1));
        alpha1 = jar("alpha1.jar", "Alpha", "1.0");
        alpha2 = jar("alpha2.jar", "Alpha", "2.0");
        beta = jar("beta.jar", "Beta", "1.0");
        gamma = jar("gamma.jar", "Gamma", "1.0");
        v1 = packs.mrpack("v1.mrpack", {{"mods/alpha.jar", alpha1, "AL", "al1"}, {"mods/beta.jar", beta, "BE", "be1"}},
                          {{"overrides/config/pack.toml", "v=1"}});
        packs.serve_versions("fixpack", {{"pv1", "1.0", v1}});
    }

    std::string jar(const std::string& file, const std::string& name, const std::string& version) {
        write_mod(dir_.path() / "jars" / file, name, version);
        return read_file(dir_.path() / "jars" / file);
    }

    // A version 2.0 whose Alpha is not on the CDN.
    void serve_an_update_that_fails() {
        const auto v2 = packs.mrpack("v2.mrpack", {{"mods/alpha-2.jar", alpha2, "AL", "al2", {Reply::status(404)}, "2.0"},
                                                   {"mods/gamma.jar", gamma, "GA", "ga1", {}, "1.4"}},
                                     {{"overrides/config/pack.toml", "v=2"}});
        packs.serve_versions("fixpack", {{"pv2", "2.0", v2}, {"pv1", "1.0", v1}});
    }

    void open() { open_window({{"modrinth_api", api.server().origin()}, {"modrinth_cdn", cdn.server().origin()}}); }

    // The pack from the search page as a new installation; gives its id.
    std::string install_from_search() {
        go("search");
        driver_->execute(
            "const s = document.querySelector('[data-testid=\"search-type\"]'); s.value = 'modpack';"
            "s.dispatchEvent(new Event('change', {bubbles: true})); return true;");
        EXPECT_TRUE(driver_->wait_until(
            "return [...document.querySelectorAll('[data-testid=\"search-hit\"]')].some(h => h.innerText.includes('Fixture Pack'))"
            " && !!document.querySelector('[data-testid=\"search-install\"]');"));
        driver_->click("[data-testid=\"search-hit\"] [data-testid=\"search-install\"]");
        // The record is saved before the last files land: the answer is the end.
        EXPECT_TRUE(page_shows(GetParam().installed));
        // Done, and not offered again.
        EXPECT_TRUE(driver_->wait_until(
            "const b = document.querySelector('[data-testid=\"search-hit\"] [data-testid=\"search-install\"]');"
            "return !!b && b.disabled && b.dataset.action === 'installed';"));
        shot("catalogue_pack_installed_" + GetParam().suffix);
        EXPECT_TRUE(desk::wait_for([&] {
            const auto i = saved_installation("Fixture Pack");
            return i && i->find("linked_modpack") && i->find("linked_modpack")->is_object();
        }));
        const auto i = saved_installation("Fixture Pack");
        return i ? i->find("id")->as_string() : std::string();
    }

    // The failed update says in the page's words which file failed; the
    // native text only behind "Details".
    void expect_damaged_archives_said() {
        const fs::path cut = dir_.path() / "cut.mrpack";
        wrenfold::testing::zip::write_zip(cut, {{"modrinth.index.json", R"({"formatVersion":1,"game":"minecraft","na)"}});
        const std::pair<std::string, std::string> archives[] = {
            {"no ZIP archive", "this is not a zip archive"},
            {"an index cut short", read_file(cut)},
        };
        open();
        go("search");
        driver_->execute(
            "const s = document.querySelector('[data-testid=\"search-type\"]'); s.value = 'modpack';"
            "s.dispatchEvent(new Event('change', {bubbles: true})); return true;");
        for (const auto& [name, bytes] : archives) {
            SCOPED_TRACE(name);
            packs.serve_versions("fixpack", {{"pv1", "1.0", bytes}});
            driver_->execute("document.querySelector('[data-testid=\"failure\"] .toast-x')?.click(); return true;");
            ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"failure\"]') && "
                                            "!!document.querySelector('[data-testid=\"search-hit\"] [data-testid=\"search-install\"]');"));
            driver_->click("[data-testid=\"search-hit\"] [data-testid=\"search-install\"]");
            ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"failure\"]');"));
            const auto text = driver_->text_of("[data-testid=\"failure\"] [data-testid=\"error-text\"]");
            EXPECT_TRUE(text.starts_with(GetParam().damaged_archive)) << text;
            EXPECT_TRUE(driver_->execute("return !!document.querySelector('[data-testid=\"failure\"] [data-testid=\"error-details-toggle\"]');").as_bool());
            EXPECT_FALSE(driver_->execute("return document.body.innerText.includes('modrinth.index.json') || "
                                          "document.body.innerText.includes('not a ZIP archive');").as_bool());
        }
        shot("modpack_damaged_archive_" + GetParam().suffix);
    }

    void expect_the_file_named() {
        const Texts& text = GetParam();
        const std::string error = "document.querySelector('[data-testid=\"pack-error\"]')";
        ASSERT_TRUE(driver_->wait_until("return (" + error + "?.innerText ?? '').includes(" +
                                        quoted(text.rolled_back + text.not_found) + ");", 60s))
            << driver_->execute("return document.body.innerText;").as_string();
        EXPECT_TRUE(driver_->execute("return " + error + ".innerText.includes(" + quoted(text.failed_title) + ");").as_bool());
        for (const std::string& raw : {std::string("Failed to download"), cdn.server().origin(), std::string("Not Found")})
            EXPECT_FALSE(driver_->execute("return document.body.innerText.includes(" + quoted(raw) + ");").as_bool()) << raw;
        driver_->click("[data-testid=\"pack-error\"] [data-testid=\"error-details-toggle\"]");
        EXPECT_TRUE(page_shows("Failed to download modpack file mods/alpha-2.jar: HTTP 404"))
            << driver_->execute("return " + error + ".innerText;").as_string();
    }

    // The pack's tab with the plan of the newest version shown.
    void plan_update() {
        open_installation("Fixture Pack");
        driver_->click(testid("tab-modpack"));
        ASSERT_TRUE(driver_->wait_until("return document.querySelector('#pack-version')?.value === 'pv2';"));
        driver_->click(testid("pack-plan"));
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"pack-plan-view\"]');"));
    }

    // From now on, every text the pack's progress line shows is kept.
    void record_phases() {
        driver_->execute(
            "window.__phases = [];"
            "const keep = () => { const p = document.querySelector('[data-testid=\"pack-progress\"]');"
            "  if (p && !window.__phases.includes(p.innerText)) window.__phases.push(p.innerText); };"
            "new MutationObserver(keep).observe(document.body, {subtree: true, childList: true, characterData: true});"
            "return true;");
    }
    bool phase_was_shown(const std::string& text) {
        return driver_->execute("return window.__phases.some(p => p.includes(" + quoted(text) + "));").as_bool();
    }

    mr::ModrinthFake api;
    mr::CdnServer cdn;
    PackFixture packs{api, cdn, dir_.path()};
    std::string alpha1, alpha2, beta, gamma, v1;
};

INSTANTIATE_TEST_SUITE_P(Languages, ModpackJourney, ::testing::Values(kRussian, kEnglish),
                         [](const auto& info) { return info.param.suffix; });

TEST_P(ModpackJourney, AnUpdateThatFailsIsRolledBackFromItsSnapshot) {
    const Texts& text = GetParam();
    open();
    const std::string id = install_from_search();
    ASSERT_FALSE(id.empty());
    const fs::path mods = installation_dir(id) / "mods";
    ASSERT_TRUE(fs::exists(mods / "alpha.jar"));

    serve_an_update_that_fails();
    write_file(mods / "mine.jar", "the player's own");
    const auto before = contents_of(mods);
    const auto config_before = read_file(installation_dir(id) / "config" / "pack.toml");

    plan_update();
    const std::string plan = "[data-testid=\"pack-plan-view\"]";
    EXPECT_TRUE(driver_->wait_until("const p = document.querySelector('" + plan + "').innerText.toLowerCase();"
                                    "return p.includes('gamma') && p.includes('beta') && p.includes('alpha');"));
    // The mods' versions are their numbers, not Modrinth's ids.
    const std::string plan_text = driver_->execute("return document.querySelector('" + plan + "').innerText;").as_string();
    EXPECT_TRUE(plan_text.find("2.0") != std::string::npos && plan_text.find("1.4") != std::string::npos) << plan_text;
    EXPECT_TRUE(plan_text.find("al2") == std::string::npos && plan_text.find("ga1") == std::string::npos) << plan_text;
    EXPECT_TRUE(page_shows(text.snapshot_step));
    shot("modpack_plan_" + text.suffix);
    // The panel is named by its tab, and the plan's headings follow the page's.
    EXPECT_EQ(driver_->execute("const p = document.querySelector('[role=\"tabpanel\"]');"
                               "return document.getElementById(p.getAttribute('aria-labelledby'))?.dataset.testid ?? 'unnamed';")
                  .as_string(),
              "tab-modpack");
    EXPECT_EQ(axe_violations(), "") << "the plan of an update";

    record_phases();
    driver_->click(testid("pack-apply"));
    // The cause in the page's words, naming the file, titled by what failed;
    // the native text behind "Details".
    expect_the_file_named();
    EXPECT_TRUE(phase_was_shown(text.snapshot_phase));
    EXPECT_TRUE(phase_was_shown(text.rollback_phase));
    // The answer is the page's own text, not a key.
    EXPECT_FALSE(driver_->execute("return document.body.innerText.includes('modpack.update.');").as_bool());
    shot("modpack_rolled_back_" + text.suffix);

    EXPECT_EQ(contents_of(mods), before);
    EXPECT_EQ(read_file(installation_dir(id) / "config" / "pack.toml"), config_before);
    EXPECT_EQ(saved_installation("Fixture Pack")->find("linked_modpack")->find("version_id")->as_string(), "pv1");
    driver_->click(testid("tab-mods"));
    EXPECT_TRUE(driver_->wait_until("return !!" + row_with("Alpha") + " && !!" + row_with("Beta") + " && !" +
                                    row_with("Gamma") + ";"));
}

// The CDN holds the update's new mod after its first byte; the player
// cancels while it waits, and the snapshot puts everything back.
TEST_P(ModpackJourney, ACancelledUpdateLeavesTheInstallationAsItWas) {
    const Texts& text = GetParam();
    open();
    const std::string id = install_from_search();
    ASSERT_FALSE(id.empty());
    const fs::path mods = installation_dir(id) / "mods";
    const auto v2 = packs.mrpack("v2.mrpack", {{"mods/alpha-2.jar", alpha2, "AL", "al2", {Reply::text(alpha2).stall_after(1)}, "2.0"},
                                               {"mods/gamma.jar", gamma, "GA", "ga1", {}, "1.4"}},
                                 {{"overrides/config/pack.toml", "v=2"}});
    packs.serve_versions("fixpack", {{"pv2", "2.0", v2}, {"pv1", "1.0", v1}});
    write_file(mods / "mine.jar", "the player's own");
    const auto before = contents_of(mods);
    const auto config_before = read_file(installation_dir(id) / "config" / "pack.toml");

    plan_update();
    const std::size_t stalled = cdn.server().stalls();
    driver_->click(testid("pack-apply"));
    ASSERT_TRUE(desk::wait_for([&] { return cdn.server().stalls() > stalled; }));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"pack-cancel\"]');"));
    // The held download says so beside its bytes of bytes.
    EXPECT_TRUE(driver_->wait_until("return (document.querySelector('[data-testid=\"pack-progress-note-held\"]')?.innerText ?? '')"
                                    ".includes(" + quoted(text.waiting) + ");", 60s))
        << driver_->execute("return document.body.innerText;").as_string();
    EXPECT_FALSE(driver_->text_of("[data-testid=\"pack-progress-note-bytes\"]").empty());
    shot("modpack_update_held_" + text.suffix);
    EXPECT_EQ(axe_violations(), "") << "an update held on a file";
    driver_->click(testid("pack-cancel"));

    ASSERT_TRUE(page_shows(text.cancelled)) << driver_->execute("return document.body.innerText;").as_string();
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('[data-testid=\"pack-error\"]');").as_bool());
    EXPECT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"pack-progress\"]');"));
    shot("modpack_update_cancelled_" + text.suffix);
    EXPECT_EQ(contents_of(mods), before);
    EXPECT_EQ(read_file(installation_dir(id) / "config" / "pack.toml"), config_before);
    EXPECT_EQ(saved_installation("Fixture Pack")->find("linked_modpack")->find("version_id")->as_string(), "pv1");
}

// The CDN holds the update's new mod; Play and a copy meanwhile are refused
// in the page's words, with what to do, and nothing starts. Cancelled, the
// update lets the installation go.
TEST_P(ModpackJourney, PlayWhileAnUpdateIsHeldIsRefusedAndSaysWhy) {
    const Texts& text = GetParam();
    write_file(launcher_dir_ / "profiles.json", wrenfold::json::to_text(wrenfold::profile::ProfilesConfiguration()));
    open();
    const std::string id = install_from_search();
    ASSERT_FALSE(id.empty());
    const fs::path mods = installation_dir(id) / "mods";
    const auto v2 = packs.mrpack("v2.mrpack", {{"mods/alpha-2.jar", alpha2, "AL", "al2", {Reply::text(alpha2).stall_after(1)}, "2.0"},
                                               {"mods/gamma.jar", gamma, "GA", "ga1", {}, "1.4"}});
    packs.serve_versions("fixpack", {{"pv2", "2.0", v2}, {"pv1", "1.0", v1}});
    const auto before = contents_of(mods);

    plan_update();
    const std::size_t stalled = cdn.server().stalls();
    driver_->click(testid("pack-apply"));
    ASSERT_TRUE(desk::wait_for([&] { return cdn.server().stalls() > stalled; }));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"pack-cancel\"]');"));
    const std::string play = "document.querySelector('.play-split [data-testid=\"play\"]')";
    ASSERT_TRUE(driver_->wait_until("return !!" + play + " && !" + play + ".disabled;"));
    driver_->execute("return " + play + ".click(), true;");

    const std::string failure = "document.querySelector('[data-testid=\"launch-failures\"]')";
    ASSERT_TRUE(driver_->wait_until("return (" + failure + "?.innerText ?? '').includes(" + quoted(text.busy) + ");"))
        << driver_->execute("return document.body.innerText;").as_string();
    EXPECT_FALSE(driver_->execute("return document.body.innerText.includes('inst.busy');").as_bool());
    // Not a failure, and no "again" that would be refused the same way.
    EXPECT_TRUE(driver_->execute("return " + failure + ".innerText.includes(" + quoted(text.not_started) + ");").as_bool())
        << driver_->execute("return " + failure + ".innerText;").as_string();
    EXPECT_FALSE(driver_->execute("return !!" + failure + ".querySelector('[data-testid=\"error-retry\"]');").as_bool());
    EXPECT_EQ(driver_->execute("return document.querySelector('.play-split [data-testid=\"play-state\"]').dataset.state;").as_string(),
              "Idle");
    shot("modpack_update_play_refused_" + text.suffix);
    EXPECT_TRUE(driver_->execute("return !!document.querySelector('[data-testid=\"pack-cancel\"]');").as_bool())
        << "the refusal left the update alone";

    // A copy meanwhile is refused in the same words: none keeps half of each version.
    go("installations");
    const std::string card = "[...document.querySelectorAll('[data-testid=\"inst-card\"]')].find(c => "
                             "c.querySelector('.inst-card-name')?.textContent === 'Fixture Pack')";
    ASSERT_TRUE(driver_->wait_until("return !!" + card + ";"));
    const std::string cards = "return document.querySelectorAll('[data-testid=\"inst-card\"]').length;";
    const std::string listed = driver_->execute(cards).number_text();
    driver_->execute("const m = " + card +
                     ".querySelector('details.menu'); m.open = true;"
                     "return m.querySelectorAll('[role=menuitem]')[1].click(), true;");
    // Said apart from the card's own note of the refused Play.
    ASSERT_TRUE(driver_->wait_until("return [...document.querySelectorAll('[role=alert]')].some(a => "
                                    "!a.closest('[data-testid=\"inst-card\"]') && a.innerText.includes(" +
                                    quoted(text.busy) + "));"))
        << driver_->execute("return document.body.innerText;").as_string();
    EXPECT_FALSE(driver_->execute("return document.body.innerText.includes('inst.busy');").as_bool());
    EXPECT_EQ(driver_->execute(cards).number_text(), listed) << "a copy was listed";
    shot("modpack_update_copy_refused_" + text.suffix);
    open_installation("Fixture Pack");
    driver_->click(testid("tab-modpack"));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"pack-cancel\"]');"));

    driver_->click(testid("pack-cancel"));
    ASSERT_TRUE(page_shows(text.cancelled)) << driver_->execute("return document.body.innerText;").as_string();
    EXPECT_EQ(contents_of(mods), before);
    EXPECT_EQ(driver_->execute("return document.querySelector('.play-split [data-testid=\"play-state\"]').dataset.state;").as_string(),
              "Idle");
}

// A new pack whose first mod the CDN holds after its first byte: the hit's
// bar tells the bytes in place of all the pack's files and that the server
// holds the download; cancelled, it leaves no installation behind.
TEST_P(ModpackJourney, AFirstInstallHeldByTheServerSaysSo) {
    const Texts& text = GetParam();
    const auto held = packs.mrpack("held.mrpack", {{"mods/alpha.jar", alpha1, "AL", "al1", {Reply::text(alpha1).stall_after(1)}},
                                                   {"mods/beta.jar", beta, "BE", "be1"}},
                                   {{"overrides/config/pack.toml", "v=1"}});
    packs.serve_versions("fixpack", {{"pv1", "1.0", held}});
    open();
    go("search");
    driver_->execute(
        "const s = document.querySelector('[data-testid=\"search-type\"]'); s.value = 'modpack';"
        "s.dispatchEvent(new Event('change', {bubbles: true})); return true;");
    const std::string hit = "[data-testid=\"search-hit\"]";
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector(" + quoted(hit + " [data-testid=\"search-install\"]") + ");"));
    const std::size_t stalled = cdn.server().stalls();
    driver_->click(hit + " [data-testid=\"search-install\"]");
    ASSERT_TRUE(desk::wait_for([&] { return cdn.server().stalls() > stalled; }));
    // Beta has come whole, Alpha one byte of it; nothing moves after that.
    ASSERT_TRUE(driver_->wait_until("return (document.querySelector(" + quoted(hit + " [data-testid=\"search-progress-note-held\"]") +
                                    ")?.innerText ?? '').includes(" + quoted(text.waiting) + ");", 60s))
        << driver_->execute("return document.body.innerText;").as_string();
    const auto bytes = driver_->text_of(hit + " [data-testid=\"search-progress-note-bytes\"]");
    EXPECT_NE(bytes.find(text.bytes_of), std::string::npos) << bytes;
    EXPECT_GT(std::stoi(driver_->execute("return document.querySelector(" + quoted(hit + " [role=\"progressbar\"]") +
                                         ").getAttribute('aria-valuenow');").as_string()), 0);
    shot("catalogue_pack_held_" + text.suffix);
    EXPECT_EQ(axe_violations(), "") << "a new pack held on a file";

    driver_->click(hit + " [data-testid=\"search-cancel\"]");
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector(" + quoted(hit + " [data-testid=\"search-progress\"]") + ") && "
                                    "!document.querySelector(" + quoted(hit + " [data-testid=\"search-install\"]") + ")?.disabled;"))
        << driver_->execute("return document.body.innerText;").as_string();
    EXPECT_FALSE(saved_installation("Fixture Pack").has_value());
}

// A pack whose archive is damaged (no ZIP archive, an index cut short):
// the failure reads as the damaged archive in the page's words, the native
// text only behind "Details".
TEST_P(ModpackJourney, ADamagedPackArchiveReadsAsDamaged) {
    expect_damaged_archives_said();
}

// The pack's version choice in its details dialog is one Tab stop, at the
// chosen version; the arrows move the choice.
TEST_P(ModpackJourney, ThePacksVersionChoiceIsOneTabStop) {
    packs.serve_versions("fixpack", {{"pv3", "3.0", "c"}, {"pv2", "2.0", "b"}, {"pv1", "1.0", "a"}});
    open();
    go("search");
    driver_->execute(
        "const s = document.querySelector('[data-testid=\"search-type\"]'); s.value = 'modpack';"
        "s.dispatchEvent(new Event('change', {bubbles: true})); return true;");
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"search-hit\"] .hit-main');"));
    driver_->click("[data-testid=\"search-hit\"] .hit-main");
    ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('[data-testid=\"pack-version-choice\"]').length === 3;"));
    driver_->execute("return document.querySelector('[data-testid=\"pack-version-choice\"]:checked').focus(), true;");
    // Every other control of the dialog, and the choice once.
    const auto others = driver_->execute(
        "return [...document.querySelectorAll('[role=\"dialog\"] button:not(:disabled), [role=\"dialog\"] a[href], [role=\"dialog\"] input')]"
        ".filter(e => e.getClientRects().length && e.tabIndex >= 0 && e.type !== 'radio').length;").number_text();
    driver_->execute("window.__start = document.activeElement; return true;");
    int presses = 0;
    for (int n = 1; n <= 40 && !presses; ++n) {
        driver_->press(kTab);
        if (driver_->execute("return document.activeElement === window.__start;").as_bool()) presses = n;
    }
    EXPECT_EQ(std::to_string(presses), std::to_string(std::stoi(others) + 1));
    const auto chosen = [&] { return driver_->execute("return document.querySelector('[data-testid=\"pack-version-choice\"]:checked').value;").as_string(); };
    const auto first = chosen();
    driver_->press("\uE015");  // ↓
    EXPECT_TRUE(driver_->wait_until("return document.activeElement?.checked && document.activeElement.value !== " + quoted(first) + ";"));
    EXPECT_NE(chosen(), first);
}

// "Install as new" in a pack's details waits while its versions are still
// coming, then installs the version the player has chosen from the list.
TEST_P(ModpackJourney, InstallAsNewWaitsForThePacksVersions) {
    const auto v2 = packs.mrpack("v2.mrpack", {{"mods/alpha-2.jar", alpha2, "AL", "al2", {}, "2.0"}}, {{"overrides/config/pack.toml", "v=2"}});
    const auto archives = packs.serve_versions("fixpack", {{"pv2", "2.0", v2}, {"pv1", "1.0", v1}});
    // The list of versions is held until the test lets it go.
    struct Hold {
        std::atomic<bool> listed{false};
        std::atomic<int> asked{0};
    };
    // Shared with the server's threads, which may outlive this scope.
    const auto hold = std::make_shared<Hold>();
    const std::string versions = mr::versions_json({{.id = "pv2", .project_id = "fixpack", .version_number = "2.0", .files = {archives[0]}},
                                                    {.id = "pv1", .project_id = "fixpack", .version_number = "1.0", .files = {archives[1]}}});
    api.server().handle("/v2/project/fixpack/version", [hold, versions](const auto&) {
        ++hold->asked;
        for (int i = 0; i < 12000 && !hold->listed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Reply::json(versions);
    });
    open();
    go("search");
    driver_->execute(
        "const s = document.querySelector('[data-testid=\"search-type\"]'); s.value = 'modpack';"
        "s.dispatchEvent(new Event('change', {bubbles: true})); return true;");
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"search-hit\"] .hit-main');"));
    driver_->click("[data-testid=\"search-hit\"] .hit-main");
    ASSERT_TRUE(desk::wait_for([&] { return hold->asked > 0; }));
    const std::string install = "document.querySelector('[role=\"dialog\"] [data-testid=\"search-install\"]')";
    ASSERT_TRUE(driver_->wait_until("return !!" + install + ";"));
    // Still loading: the button waits and a press starts nothing.
    EXPECT_TRUE(driver_->execute("return " + install + ".disabled && " + install + ".getAttribute('aria-busy') === 'true';").as_bool());
    driver_->execute("return " + install + ".click(), true;");
    shot("modpack_versions_pending_" + GetParam().suffix);
    EXPECT_EQ(axe_violations(), "") << "a pack's details while its versions come";
    hold->listed = true;
    ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('[data-testid=\"pack-version-choice\"]').length === 2;"));
    // The player picks the older one and installs it.
    driver_->click("[data-testid=\"pack-version-choice\"][value=\"pv1\"]");
    ASSERT_TRUE(driver_->wait_until("return !" + install + ".disabled;"));
    driver_->execute("return " + install + ".click(), true;");
    ASSERT_TRUE(page_shows(GetParam().installed));
    ASSERT_TRUE(desk::wait_for([&] {
        const auto i = saved_installation("Fixture Pack");
        return i && i->find("linked_modpack") && i->find("linked_modpack")->is_object();
    }));
    EXPECT_EQ(saved_installation("Fixture Pack")->find("linked_modpack")->find("version_id")->as_string(), "pv1");
    // One installation of it only.
    int packs_made = 0;
    const auto saved = wrenfold::json::parse(read_file(launcher_dir_ / "installations.json"));
    for (const auto& i : saved.find("installations")->items())
        if (i.find("linked_modpack") && i.find("linked_modpack")->is_object()) ++packs_made;
    EXPECT_EQ(packs_made, 1);
}

class ModpackFailurePictures : public ModpackJourney {};

INSTANTIATE_TEST_SUITE_P(OtherLanguages, ModpackFailurePictures, ::testing::Values(kSpanish, kGerman, kFrench, kUkrainian),
                         [](const auto& info) { return info.param.suffix; });

// The plan and the failed update read in the page's language, the native
// text only behind "Details".
TEST_P(ModpackFailurePictures, ADamagedPackArchiveReadsAsDamaged) {
    expect_damaged_archives_said();
}

TEST_P(ModpackFailurePictures, AFailedUpdateReadsInThePageLanguage) {
    const Texts& text = GetParam();
    open();
    ASSERT_FALSE(install_from_search().empty());
    serve_an_update_that_fails();
    plan_update();
    EXPECT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"pack-plan-view\"]').innerText.includes('1.4');"));
    shot("modpack_plan_" + text.suffix);
    driver_->click(testid("pack-apply"));
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"pack-error\"]')?.innerText.includes(" +
                                    quoted(text.failed_title) + ");", 60s));
    shot("modpack_rolled_back_" + text.suffix);
    expect_the_file_named();
    shot("modpack_rolled_back_details_" + text.suffix);
}

TEST_P(ModpackJourney, TheSnapshotOfAnUpdateIsRestoredAndDeleted) {
    const Texts& text = GetParam();
    open();
    const std::string id = install_from_search();
    ASSERT_FALSE(id.empty());
    const fs::path mods = installation_dir(id) / "mods";
    const auto v2 = packs.mrpack("v2.mrpack", {{"mods/alpha-2.jar", alpha2, "AL", "al2"}, {"mods/gamma.jar", gamma, "GA", "ga1"}},
                                 {{"overrides/config/pack.toml", "v=2"}});
    packs.serve_versions("fixpack", {{"pv2", "2.0", v2}, {"pv1", "1.0", v1}});

    plan_update();
    // Pressed from the keyboard: once the update is done and its button gone,
    // the focus stands on a control near it, not on the page's start.
    driver_->execute("return document.querySelector('[data-testid=\"pack-apply\"]').focus(), true;");
    driver_->press(kEnter);
    ASSERT_TRUE(page_shows(text.applied));
    EXPECT_TRUE(driver_->wait_until("const a = document.activeElement;"
                                    "return !!a && a !== document.body && !a.disabled && a.isConnected;"))
        << driver_->execute("return document.activeElement?.outerHTML.slice(0, 120) ?? 'none';").as_string();
    ASSERT_TRUE(desk::wait_for([&] { return fs::exists(mods / "gamma.jar") && !fs::exists(mods / "beta.jar"); }));
    EXPECT_EQ(read_file(mods / "alpha-2.jar"), alpha2);
    // The update can be taken back from the page at once.
    EXPECT_TRUE(page_shows(text.offer));
    // The pack and its installation share the name, which is said once.
    EXPECT_EQ(driver_->text_of("[data-testid=\"rollback-offers\"] strong"), text.offer);

    driver_->click(testid("tab-snapshots"));
    ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('[data-testid=\"snapshot-row\"]').length === 1;"));
    EXPECT_TRUE(driver_->execute("return document.querySelector('[data-testid=\"snapshot-row\"]').innerText.includes(" +
                                 quoted(text.update_reason) + ");")
                    .as_bool());
    shot("modpack_snapshots_" + text.suffix);

    driver_->click(testid("snapshot-restore"));
    driver_->click(testid("confirm-yes"));
    ASSERT_TRUE(page_shows(text.restored));
    ASSERT_TRUE(desk::wait_for([&] { return fs::exists(mods / "beta.jar") && !fs::exists(mods / "gamma.jar"); }));
    EXPECT_EQ(read_file(mods / "alpha.jar"), alpha1);
    EXPECT_EQ(read_file(mods / "beta.jar"), beta);
    EXPECT_FALSE(fs::exists(mods / "alpha-2.jar"));
    EXPECT_EQ(read_file(installation_dir(id) / "config" / "pack.toml"), "v=1");
    // Restored, there is no update left to take back.
    EXPECT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"rollback-offers\"]');"));
    driver_->click(testid("tab-mods"));
    EXPECT_TRUE(driver_->wait_until("return !!" + row_with("Alpha") + " && !!" + row_with("Beta") + " && !" +
                                    row_with("Gamma") + ";"));
    EXPECT_TRUE(driver_->wait_until("return " + row_with("Alpha") + ".innerText.includes('1.0');"));

    driver_->click(testid("tab-snapshots"));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"snapshot-delete\"]');"));
    driver_->click(testid("snapshot-delete"));
    driver_->click(testid("confirm-yes"));
    ASSERT_TRUE(page_shows(text.no_snapshots));
    const fs::path snapshots = launcher_dir_ / "snapshots" / wrenfold::installation::snapshot::dir_key(id);
    EXPECT_TRUE(desk::wait_for([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(snapshots, ec))
            if (e.is_directory()) return false;
        return true;
    }));
}

TEST_P(ModpackJourney, AnUpdateNamesTheFileItLeftOut) {
    const Texts& text = GetParam();
    open();
    const std::string id = install_from_search();
    ASSERT_FALSE(id.empty());
    const auto v2 = packs.mrpack("v2.mrpack", {{"mods/alpha-2.jar", alpha2, "AL", "al2"}, {"../outside.txt", "x", "OU", "ou1"}});
    packs.serve_versions("fixpack", {{"pv2", "2.0", v2}, {"pv1", "1.0", v1}});

    plan_update();
    driver_->click(testid("pack-apply"));
    ASSERT_TRUE(page_shows(text.applied));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"skipped-files\"]');"));
    EXPECT_TRUE(page_shows(text.skipped_unsafe));
    shot("modpack_skipped_" + text.suffix);
    EXPECT_FALSE(fs::exists(installation_dir(id).parent_path() / "outside.txt"));
}

}  // namespace
