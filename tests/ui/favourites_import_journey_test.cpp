// Favourite installations and the import of a launcher folder that holds a
// broken instance, in the real window: a card marked as favourite moves
// first, on the main page's and co-op's choices too, and the mark is saved; after a
// restart it is still first; a save that fails shows why and takes the mark
// back. The import page lists the good instance and names the broken one
// with why, as many as the launcher's row counts, and once imported marks
// the good one done. Pictures in six languages, a card's time played among
// them.

#include "installation/model.hpp"
#include "support/small_disk.hpp"
#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace {

using namespace journey;

struct Language {
    std::string tag, suffix;
    std::string favourite;    // the star's name, before ": <installation>"
    std::string add, remove;  // its tooltip, unmarked and marked
    std::string count;        // the Prism row's two instances
    std::string damaged;      // the start of why the broken instance cannot come over
    std::string disk;         // why an instance that does not fit did not come over
};

const Language kLanguages[] = {
    {"ru-RU", "ru", "Избранное", "Добавить в избранное", "Убрать из избранного", "2 сборки",
     "Файл mmc-pack.json повреждён", "Недостаточно места на диске: освободите место и повторите попытку."},
    {"en-US", "en", "Favourite", "Mark as favourite", "Remove from favourites", "2 instances",
     "The file mmc-pack.json is damaged", "Not enough free disk space: free some space and try again."},
    {"es-ES", "es", "Favorita", "Añadir a favoritos", "Quitar de favoritos", "2 instancias",
     "El archivo mmc-pack.json está dañado",
     "No hay suficiente espacio libre en el disco: libera algo de espacio y vuelve a intentarlo."},
    {"de-DE", "de", "Favorit", "Als Favorit markieren", "Aus den Favoriten entfernen", "2 Instanzen",
     "Die Datei mmc-pack.json ist beschädigt",
     "Nicht genug freier Speicherplatz: Schaffe etwas Platz und versuche es erneut."},
    {"fr-FR", "fr", "Favori", "Ajouter aux favoris", "Retirer des favoris", "2 instances",
     "Le fichier mmc-pack.json est abîmé", "Pas assez d’espace disque libre : libérez de la place et réessayez."},
    {"uk-UA", "uk", "Обране", "Додати до обраного", "Прибрати з обраного", "2 збірки",
     "Файл mmc-pack.json пошкоджений", "Бракує вільного місця на диску: звільніть місце й спробуйте ще раз."},
};
void PrintTo(const Language& l, std::ostream* os) {
    *os << l.suffix;
}

const std::string kCards = "[...document.querySelectorAll('[data-testid=\"inst-card\"]')]";

std::string card(const std::string& name) {
    return kCards + ".find(c => c.querySelector('.inst-card-name')?.textContent === " + quoted(name) + ")";
}

class FavouritesImportJourney : public WindowJourney {
  protected:
    void SetUp() override {
        WindowJourney::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const auto* name : {"update_installation", "get_installation", "scan_launcher_instances"})
            if (!has_command(name)) GTEST_SKIP() << "this build's command table has no " << name;
        namespace model = wrenfold::installation::model;
        model::InstallationConfiguration registry;
        for (const auto* id : {"Alpha", "Beta", "Gamma"}) {
            auto i = model::Installation::make(id, "1.21");
            i.id = id;
            registry.installations.push_back(i);
        }
        // Beta was played three days ago for 3 h 25 min: its card says so.
        const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        registry.installations[1].played_time = (3 * 60 + 25) * 60 * 1000;
        registry.installations[1].last_launch_time = static_cast<std::uint64_t>(now_ms) - 3ull * 24 * 3600 * 1000;
        registry.current_installation = "Alpha";
        write_file(launcher_dir_ / "installations.json", wrenfold::json::to_text(registry));
    }

    // The cards' names in the order shown.
    std::string card_order() {
        return driver_
            ->execute("return " + kCards +
                      ".map(c => c.querySelector('.inst-card-name').textContent).join(',');")
            .as_string();
    }
    bool cards_are(const std::string& order) {
        return driver_->wait_until(
            "return " + kCards +
            ".map(c => c.querySelector('.inst-card-name').textContent).join(',') === " + quoted(order) + ";");
    }
    // A real click, so that a failure shows beside the star; `label` is the
    // star's name in the window's language.
    void press_star(const std::string& name, const std::string& label) {
        const std::string star = "[data-testid=\"inst-favourite\"][aria-label=\"" + label + ": " + name + "\"]";
        ASSERT_TRUE(driver_->wait_until("const b = document.querySelector(" + quoted(star) + "); return !!b && !b.disabled;"));
        driver_->click(star);
    }
    std::string star(const std::string& name, const std::string& attribute) {
        return driver_
            ->execute("return " + card(name) +
                      ".querySelector('[data-testid=\"inst-favourite\"]').getAttribute(" + quoted(attribute) +
                      ");")
            .as_string();
    }
    bool saved_favourite(const std::string& name) {
        const auto i = saved_installation(name);
        return i && i->find("favourite") && i->find("favourite")->as_bool();
    }

    // Buttons, badges and headings of the page that are cut or run out of
    // the window at its default size, and a page that scrolls sideways.
    std::string cut() {
        return driver_
            ->execute(
                "const out = [];"
                "for (const e of document.querySelectorAll('button, .badge, h1, h2, label, .content-name')) {"
                "  const r = e.getBoundingClientRect(); if (r.width <= 1 || r.height <= 1 || "
                "e.closest('.sr-only')) continue;"
                "  if ((e.scrollWidth > e.clientWidth + 1 && !e.classList.contains('content-name')) || "
                "r.right > innerWidth + 1)"
                "    out.push(e.tagName + ': ' + e.innerText.slice(0, 60));"
                "}"
                "const c = document.querySelector('.content');"
                "if (c && c.scrollWidth > c.clientWidth + 1) out.push('the page scrolls sideways');"
                "return out.join('\\n');")
            .as_string();
    }

    // A Prism Launcher folder with a good instance and one whose pack file
    // was cut short.
    void write_prism_folder() {
        const fs::path instances = home_ / "data" / "PrismLauncher" / "instances";
        write_file(instances / "Good" / "instance.cfg", "[General]\nname=Good Pack\n");
        write_file(instances / "Good" / "mmc-pack.json", R"({"formatVersion":1,"components":[
            {"uid":"net.minecraft","cachedVersion":"1.20.1"},
            {"uid":"net.fabricmc.fabric-loader","cachedVersion":"0.15.7"}]})");
        write_mod(instances / "Good" / ".minecraft" / "mods" / "a.jar", "A", "1");
        write_file(instances / "Broken Pack" / "instance.cfg", "[General]\nname=Broken\n");
        write_file(instances / "Broken Pack" / "mmc-pack.json",
                   R"({"formatVersion":1,"components":[{"uid":"net.mine)");
    }
};

class FavouritesImportLanguages : public FavouritesImportJourney,
                                  public ::testing::WithParamInterface<Language> {};

INSTANTIATE_TEST_SUITE_P(SixLanguages, FavouritesImportLanguages, ::testing::ValuesIn(kLanguages),
                         [](const auto& info) { return info.param.suffix; });

TEST_P(FavouritesImportLanguages, AFavouriteComesFirstAndABrokenInstanceIsNamedWithWhy) {
    const auto& lang = GetParam();
    use_language(lang.tag);
    write_prism_folder();
    open_window();

    // The saved order until a mark; the star is a toggle named in the language.
    go("installations");
    ASSERT_TRUE(cards_are("Alpha,Beta,Gamma")) << card_order();
    EXPECT_EQ(star("Gamma", "aria-pressed"), "false");
    EXPECT_EQ(star("Gamma", "aria-label"), lang.favourite + ": Gamma");
    EXPECT_EQ(star("Gamma", "title"), lang.add);
    press_star("Gamma", lang.favourite);
    ASSERT_TRUE(cards_are("Gamma,Alpha,Beta")) << card_order();
    EXPECT_EQ(star("Gamma", "aria-pressed"), "true");
    EXPECT_EQ(star("Gamma", "title"), lang.remove);
    EXPECT_EQ(star("Gamma", "aria-label"), lang.favourite + ": Gamma");
    ASSERT_TRUE(desk::wait_for([&] { return saved_favourite("Gamma"); }))
        << read_file(launcher_dir_ / "installations.json");
    EXPECT_FALSE(saved_favourite("Alpha"));
    // Moves stay within the favourites: the first of the others cannot go up.
    EXPECT_TRUE(driver_
                    ->execute("const items = " + card("Alpha") +
                              ".querySelectorAll('.menu-items button');"
                              "return items[2].disabled && !items[3].disabled;")
                    .as_bool());
    EXPECT_EQ(cut(), "");
    // The time played is whole on its card.
    EXPECT_TRUE(driver_->execute("const p = " + card("Beta") + ".querySelector('[data-testid=\"inst-played\"]');"
                                 "return p.innerText.includes('3') && p.scrollWidth <= p.clientWidth + 1 && "
                                 "p.getBoundingClientRect().right <= " + card("Beta") + ".getBoundingClientRect().right;")
                    .as_bool())
        << driver_->text_of(testid("inst-played"));
    shot("favourites_cards_" + lang.suffix);

    // The main page's choice lists the favourite first, the current one unchanged.
    go("main");
    ASSERT_TRUE(driver_->wait_until(
        "return [...document.querySelectorAll('[data-testid=\"main-installation-switch\"] option')]"
        ".map(o => o.value).join(',') === 'Gamma,Alpha,Beta';"));
    EXPECT_EQ(driver_->text_of(testid("main-installation")), "Alpha");

    // So does co-op's choice of the installation to host.
    go("coop");
    ASSERT_TRUE(driver_->wait_until(
        "return [...document.querySelectorAll('[data-testid=\"coop-host\"] select option')]"
        ".map(o => o.value).join(',') === 'Gamma,Alpha,Beta';"));
    EXPECT_EQ(driver_->execute("return document.querySelector('[data-testid=\"coop-host\"] select').value;").as_string(),
              "Alpha");
    EXPECT_EQ(cut(), "");
    shot("coop_host_choice_" + lang.suffix);

    // Prism counts both instances and lists both: the broken one by its
    // folder's name, with why, and not to be picked.
    go("installations");
    driver_->click(testid("inst-import"));
    ASSERT_TRUE(driver_->wait_until("return location.hash === '#/import';"));
    ASSERT_TRUE(driver_->wait_until(
        "return document.querySelector('[data-testid=\"launcher-prism\"]')?.innerText.includes(" +
        quoted(lang.count) + ");"));
    driver_->click(testid("launcher-prism") + " .launcher-main");
    ASSERT_TRUE(driver_->wait_until(
        "return document.querySelector('[data-testid=\"import-instance\"]')?.innerText.includes('Good "
        "Pack');"));
    ASSERT_TRUE(driver_->wait_until(
        "return document.querySelectorAll('[data-testid=\"import-unreadable\"]').length === 1;"));
    EXPECT_EQ(driver_->text_of(testid("import-unreadable") + " .content-name"), "Broken Pack");
    EXPECT_EQ(driver_->text_of(testid("import-unreadable-why")).rfind(lang.damaged, 0), 0u)
        << driver_->text_of(testid("import-unreadable-why"));
    EXPECT_FALSE(
        driver_->execute("return !!document.querySelector('[data-testid=\"import-unreadable\"] input');")
            .as_bool());
    EXPECT_TRUE(driver_
                    ->execute("return document.querySelectorAll('[data-testid=\"import-instance\"] "
                              "input:checked').length === 1;")
                    .as_bool());
    EXPECT_TRUE(
        driver_
            ->execute(
                "return document.querySelector('[data-testid=\"import-go\"]').innerText.includes('(1)');")
            .as_bool());
    EXPECT_EQ(cut(), "");
    // The good instance's counts are read whole, its worlds too.
    EXPECT_TRUE(driver_->execute("const m = document.querySelector('[data-testid=\"import-instance\"] .content-meta');"
                                 "return m.scrollWidth <= m.clientWidth + 1;")
                    .as_bool())
        << driver_->text_of(testid("import-instance") + " .content-meta");
    shot("import_unreadable_" + lang.suffix);

    // Imported, the instance is marked done, no longer ticked, and the
    // button is no longer the page's call.
    // Pressed from the keyboard: the button, used up, leaves the focus on a
    // control near it, not on the page's start.
    driver_->execute("return document.querySelector('[data-testid=\"import-go\"]').focus(), true;");
    driver_->press(kEnter);
    ASSERT_TRUE(driver_->wait_until(
        "return !!document.querySelector('[data-testid=\"import-instance\"] [data-testid=\"import-done\"]');", 60s));
    EXPECT_TRUE(driver_->wait_until("const a = document.activeElement;"
                                    "return !!a && a !== document.body && !a.disabled && a.isConnected;"))
        << driver_->execute("return document.activeElement?.outerHTML.slice(0, 120) ?? 'none';").as_string();
    EXPECT_FALSE(driver_->execute("return document.querySelector('[data-testid=\"import-instance\"] input').checked;").as_bool());
    EXPECT_TRUE(driver_->execute("const b = document.querySelector('[data-testid=\"import-go\"]');"
                                 "return b.disabled && !b.classList.contains('btn-primary') && b.innerText.includes('(0)');")
                    .as_bool());
    EXPECT_TRUE(desk::wait_for([&] { return saved_installation("Good Pack").has_value(); }));
    EXPECT_EQ(cut(), "");
    shot("import_done_" + lang.suffix);
}

// Of two instances picked, the one that does not fit on the installations'
// disk is named with why, in the window's language and with what to do; the
// other comes over.
TEST_P(FavouritesImportLanguages, AnInstanceThatDoesNotFitIsNamedWithWhatToDo) {
    const auto& lang = GetParam();
    wrenfold::testing::SmallDisk disk(1, "import-full");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    fs::create_directories(launcher_dir_);
    fs::create_directory_symlink(disk.path(), launcher_dir_ / "installations");
    use_language(lang.tag);
    const fs::path instances = home_ / "data" / "PrismLauncher" / "instances";
    for (const char* name : {"Good", "Big"}) {
        write_file(instances / name / "instance.cfg", std::string("[General]\nname=") + name + " Pack\n");
        write_file(instances / name / "mmc-pack.json",
                   R"({"formatVersion":1,"components":[{"uid":"net.minecraft","cachedVersion":"1.20.1"}]})");
    }
    write_file(instances / "Good" / ".minecraft" / "options.txt", "fov:70\n");
    write_file(instances / "Big" / ".minecraft" / "config" / "big.dat", std::string(3 << 20, 'b'));
    open_window();

    go("installations");
    driver_->click(testid("inst-import"));
    ASSERT_TRUE(driver_->wait_until("return location.hash === '#/import';"));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"launcher-prism\"]');"));
    driver_->click(testid("launcher-prism") + " .launcher-main");
    ASSERT_TRUE(driver_->wait_until(
        "return document.querySelectorAll('[data-testid=\"import-instance\"] input:checked').length === 2;"));
    driver_->click(testid("import-go"));
    ASSERT_TRUE(driver_->wait_until(
        "return document.querySelectorAll('[data-testid=\"import-not-whole-item\"]').length === 1;", 60s));
    EXPECT_EQ(driver_->text_of(testid("import-not-whole-item") + " .content-name"), "Big Pack");
    EXPECT_EQ(driver_->text_of(testid("import-not-whole-why")), lang.disk);
    EXPECT_TRUE(desk::wait_for([&] { return saved_installation("Good Pack").has_value(); }));
    EXPECT_FALSE(saved_installation("Big Pack").has_value());
    EXPECT_EQ(cut(), "");
    shot("import_not_whole_disk_" + lang.suffix);
}

// A file of the instance that cannot be copied (a link to nothing): the
// import comes over without it and names it, in English and in German.
TEST_F(FavouritesImportJourney, AnImportNamesTheFileThatDidNotArrive) {
    write_prism_folder();
    const fs::path mods = home_ / "data" / "PrismLauncher" / "instances" / "Good" / ".minecraft" / "mods";
    fs::create_symlink(dir_.path() / "nowhere" / "gone.jar", mods / "gone.jar");
    const auto settings = read_file(launcher_dir_ / "common.json");
    const struct {
        std::string tag, not_copied, why;
    } cases[] = {{"en-US", "Not copied: ", "Imported, but 1 file did not arrive"},
                 {"de-DE", "Nicht kopiert: ", "Importiert, aber 1 Datei ist nicht angekommen"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        write_file(launcher_dir_ / "common.json", settings);
        use_language(c.tag);
        open_window();
        go("installations");
        driver_->execute("location.hash = '#/import'; return true;");
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"launcher-prism\"] .launcher-main');"));
        driver_->click(testid("launcher-prism") + " .launcher-main");
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"import-go\"]') && "
                                        "!document.querySelector('[data-testid=\"import-go\"]').disabled;"));
        driver_->click(testid("import-go"));
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"import-missing\"]');", 60s))
            << driver_->execute("return document.body.innerText;").as_string();
        const auto item = driver_->text_of(testid("import-not-whole-item"));
        EXPECT_NE(item.find(c.why), std::string::npos) << item;
        const auto named = driver_->text_of(testid("import-missing"));
        EXPECT_EQ(named.rfind(c.not_copied, 0), 0u) << named;
        EXPECT_NE(named.find("mods/gone.jar"), std::string::npos) << named;
        shot("import_missing_file_" + c.tag.substr(0, 2));
        EXPECT_EQ(axe_violations(), "") << "an import that names its missing file";
        driver_.reset();
        ASSERT_TRUE(window_ended());
    }
}

TEST_F(FavouritesImportJourney, TheMarkHoldsAfterARestartAndAFailedSaveTakesItBack) {
    use_english();
    open_window();
    go("installations");
    press_star("Beta", "Favourite");
    ASSERT_TRUE(cards_are("Beta,Alpha,Gamma")) << card_order();
    ASSERT_TRUE(desk::wait_for([&] { return saved_favourite("Beta"); }))
        << read_file(launcher_dir_ / "installations.json");

    // The next start shows it first from the saved record.
    driver_.reset();
    ASSERT_TRUE(window_ended());
    open_window();
    go("installations");
    ASSERT_TRUE(cards_are("Beta,Alpha,Gamma")) << card_order();
    EXPECT_EQ(star("Beta", "aria-pressed"), "true");

    // A folder where the save's temporary file goes: the save fails, the
    // failure shows beside the star, and Gamma is not marked after all.
    fs::create_directories(launcher_dir_ / "installations.tmp");
    press_star("Gamma", "Favourite");
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"failure\"]');"));
    EXPECT_FALSE(
        driver_
            ->execute("return document.querySelector('[data-testid=\"failure\"]').innerText.trim() === '';")
            .as_bool());
    ASSERT_TRUE(cards_are("Beta,Alpha,Gamma")) << card_order();
    EXPECT_TRUE(driver_->wait_until(
        "return " + card("Gamma") +
        ".querySelector('[data-testid=\"inst-favourite\"]').getAttribute('aria-pressed') === 'false';"));
    EXPECT_FALSE(saved_favourite("Gamma"));
    shot("favourites_failed_en");

    // Once it can be saved, the mark comes off again and the saved order returns.
    fs::remove_all(launcher_dir_ / "installations.tmp");
    press_star("Beta", "Favourite");
    ASSERT_TRUE(cards_are("Alpha,Beta,Gamma")) << card_order();
    EXPECT_TRUE(desk::wait_for([&] { return !saved_favourite("Beta"); }))
        << read_file(launcher_dir_ / "installations.json");
}

}  // namespace
