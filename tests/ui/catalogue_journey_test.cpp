// The catalogue in the real window, in each of its six languages, with a
// Fabric 1.20.1 installation as the target (a favourite one listed before it
// in "Install into"): its page's header keeps the
// whole name beside its buttons at the window's default size, 1100 × 700, a
// resource
// pack without a version names none, the hits follow the installation's
// filters and a hit not built for it asks before it installs, a mod's dialog
// names the file Install takes above its gallery picture, in the first view,
// and once installed the hit offers no second install; a modpack's dialog
// shows its version choice there too, lets the player pick the older
// version, whose archive is the one fetched, and once installed says as
// what instead of offering another installation.

#include "installation/model.hpp"
#include "platform/image/encode.hpp"
#include "support/modpacks/pack_fixture.hpp"
#include "support/modrinth/fake.hpp"
#include "support/zip/fixture_zip.hpp"
#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using namespace journey;
namespace mr = wrenfold::testing::modrinth;
using wrenfold::testing::http::CapturedRequest;
using wrenfold::testing::http::Reply;
using wrenfold::testing::modpacks::PackFixture;

struct Texts {
    std::string tag;
    std::string suffix;
    std::string mod_installed;   // the toast after Sodium Lite went into the installation
    std::string installed;       // the installed hit's button
    std::string pack_installed;  // the toast after the pack became an installation
    std::string installed_as;    // the pack dialog's button once it did
};

const Texts kLanguages[] = {
    {"ru-RU", "ru", "Sodium Lite установлен в Fabric Modpack", "Уже установлено", "Сборка Cobble Pack установлена как новая установка",
     "Установлено как «Cobble Pack»"},
    {"en-US", "en", "Sodium Lite is installed into Fabric Modpack", "Installed", "The modpack Cobble Pack is a new installation",
     "Installed as \"Cobble Pack\""},
    {"es-ES", "es", "Sodium Lite está instalado en Fabric Modpack", "Instalado", "El modpack Cobble Pack es una nueva instalación",
     "Instalado como «Cobble Pack»"},
    {"de-DE", "de", "Sodium Lite ist in Fabric Modpack installiert", "Installiert", "Das Modpack Cobble Pack ist jetzt eine neue Installation",
     "Installiert als „Cobble Pack“"},
    {"fr-FR", "fr", "Sodium Lite est installé dans Fabric Modpack", "Installé", "Le modpack Cobble Pack est une nouvelle installation",
     "Installé comme « Cobble Pack »"},
    {"uk-UA", "uk", "Sodium Lite встановлено в Fabric Modpack", "Уже встановлено", "Збірку Cobble Pack встановлено як нове встановлення",
     "Встановлено як «Cobble Pack»"},
};
void PrintTo(const Texts& t, std::ostream* os) { *os << t.suffix; }

const std::string kInstallation = "fabric-modpack";

mr::HitFixture hit(const std::string& id, const std::string& title, const std::string& loader,
                   std::vector<std::string> versions) {
    mr::HitFixture h;
    h.project_id = id;
    h.title = title;
    h.categories = {loader};
    h.versions = std::move(versions);
    return h;
}

// The hit whose name is `name`, as a script expression.
std::string hit_named(const std::string& name) {
    return "[...document.querySelectorAll('[data-testid=\"search-hit\"]')].find(h => h.querySelector('.hit-name')?.innerText.includes(" +
           quoted(name) + "))";
}

class CatalogueJourney : public WindowJourney, public ::testing::WithParamInterface<Texts> {
  protected:
    void SetUp() override {
        WindowJourney::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!has_command("search_modifications") || !has_command("install_modpack"))
            GTEST_SKIP() << "this build's command table has no catalogue commands";
        use_language(GetParam().tag);
        write_file(game_dir_ / "versions" / "version_manifest_v2.json", R"({
  "latest": {"release": "1.21", "snapshot": "1.21"},
  "versions": [
    {"id": "1.21", "type": "release", "url": "http://127.0.0.1:9/1.21.json", "releaseTime": "2024-06-13T08:24:03+00:00"},
    {"id": "1.20.1", "type": "release", "url": "http://127.0.0.1:9/1.20.1.json", "releaseTime": "2023-06-12T13:25:51+00:00"},
    {"id": "1.19.2", "type": "release", "url": "http://127.0.0.1:9/1.19.2.json", "releaseTime": "2022-08-05T11:57:05+00:00"}
  ]
})");
        namespace model = wrenfold::installation::model;
        model::InstallationConfiguration registry;
        auto inst = model::Installation::make(kInstallation, "1.20.1");
        inst.id = kInstallation;
        inst.name = "Fabric Modpack";
        inst.modloader = model::Modloader{model::LoaderType::Fabric, "0.15.7"};
        // A favourite of another version, after it in the saved order.
        auto favourite = model::Installation::make("zeta", "1.21");
        favourite.id = "zeta";
        favourite.name = "Zeta";
        favourite.favourite = true;
        registry.installations = {inst, favourite};
        registry.current_installation = kInstallation;
        write_file(launcher_dir_ / "installations.json", wrenfold::json::to_text(registry));
        wrenfold::testing::zip::write_zip(installation_dir(kInstallation) / "resourcepacks" / "Faithful 32x.zip",
                                          {{"pack.mcmeta", R"({"pack":{"pack_format":15,"description":"Faithful"}})"}});

        // Mods and modpacks answer apart; the filters are the launcher's to send.
        // A wide gallery picture, as tall as the dialog shows one, for the
        // mod and the pack: their choice must come before it.
        wrenfold::image::Rgba wide{960, 320, std::vector<std::uint8_t>(960 * 320 * 4, 255)};
        for (std::size_t p = 0; p < 960 * 320; ++p) wide.pixels[p * 4] = 90;
        const auto png = wrenfold::image::encode_png(wide);
        cdn.server().route("/gallery/wide.png", Reply::text(std::string(png.begin(), png.end())).header("Content-Type", "image/png"));
        auto sodium_hit = hit("sodium", "Sodium Lite", "fabric", {"1.19.2", "1.20.1", "1.21"});
        sodium_hit.featured_gallery = cdn.server().url("/gallery/wide.png");
        auto cobble_hit = hit("cobble", "Cobble Pack", "fabric", {"1.20.1"});
        cobble_hit.featured_gallery = sodium_hit.featured_gallery;
        const std::string mods = mr::projects_json(
            {sodium_hit, hit("oldmod", "Old Mod", "fabric", {"1.19.2"}), hit("forgeonly", "Forge Only", "forge", {"1.20.1"})},
            0, 20, 3);
        const std::string packs_page = mr::projects_json({cobble_hit}, 0, 20, 1);
        api.server().handle("/v2/search", [mods, packs_page](const CapturedRequest& r) {
            return Reply::json(r.query.find("modpack") != std::string::npos ? packs_page : mods);
        });
        write_mod(dir_.path() / "jars" / "sodium.jar", "Sodium Lite", "0.5.8");
        sodium_file = cdn.file("sodium-lite-0.5.8.jar", read_file(dir_.path() / "jars" / "sodium.jar"));
        api.versions("sodium", {{.id = "sl058", .project_id = "sodium", .version_number = "0.5.8", .files = {sodium_file}}});
        write_mod(dir_.path() / "jars" / "cobble.jar", "Cobble", "1.0");
        const std::string cobble = read_file(dir_.path() / "jars" / "cobble.jar");
        const auto v2 = packs.mrpack("cp2.mrpack", {{"mods/cobble-2.jar", cobble, "CB", "cb2"}});
        const auto v1 = packs.mrpack("cp1.mrpack", {{"mods/cobble-1.jar", cobble, "CB", "cb1"}});
        pack_files = packs.serve_versions("cobble", {{"cp2", "2.0", v2}, {"cp1", "1.0", v1}});
    }

    void open() { open_window({{"modrinth_api", api.server().origin()}, {"modrinth_cdn", cdn.server().origin()}}); }

    // The elements of the page whose text is cut or runs out of the window.
    std::string cut_on_page() {
        return driver_->execute(
                          "const out = [];"
                          "for (const e of document.querySelectorAll('button, summary, [role=\"tab\"], h1, h2, label')) {"
                          "  const r = e.getBoundingClientRect(); if (r.width <= 1 || r.height <= 1 || e.closest('.sr-only')) continue;"
                          "  if (e.scrollWidth > e.clientWidth + 1 || r.right > innerWidth + 1) out.push(e.tagName + ': ' + e.innerText.slice(0, 60));"
                          "}"
                          "return out.join('\\n');")
            .as_string();
    }

    // Whether the element `selector` is seen whole in the open dialog's
    // first view (its body not scrolled) and above its gallery picture.
    bool in_first_view(const std::string& selector) {
        return driver_->wait_until(
            "const b = document.querySelector('[role=\"dialog\"] .dialog-body'); const e = b?.querySelector(" + quoted(selector) + ");"
            "const g = b?.querySelector('[data-testid=\"details-gallery\"]');"
            "if (!e || !g || !g.complete || g.naturalWidth === 0 || b.scrollTop !== 0) return false;"
            "const r = e.getBoundingClientRect(), v = b.getBoundingClientRect();"
            "return r.top >= v.top && r.bottom <= v.bottom && r.bottom <= innerHeight && r.bottom <= g.getBoundingClientRect().top;");
    }

    void choose_kind(const std::string& kind) {
        driver_->execute("const s = document.querySelector('[data-testid=\"search-type\"]'); s.value = " + quoted(kind) +
                         "; s.dispatchEvent(new Event('change', {bubbles: true})); return true;");
    }

    mr::ModrinthFake api;
    mr::CdnServer cdn;
    PackFixture packs{api, cdn, dir_.path()};
    mr::FileFixture sodium_file;
    std::vector<mr::FileFixture> pack_files;
};

INSTANTIATE_TEST_SUITE_P(SixLanguages, CatalogueJourney, ::testing::ValuesIn(kLanguages),
                         [](const auto& info) { return info.param.suffix; });

TEST_P(CatalogueJourney, FromTheInstallationsHeaderToAModpackOfTheChosenVersion) {
    const Texts& text = GetParam();
    open();

    // The header at the default size: the whole name, and every action in the window.
    open_installation("Fabric Modpack");
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('.detail-actions [data-testid=\"play\"]');"));
    EXPECT_TRUE(driver_->execute("const h = document.getElementById('detail-title');"
                                 "return h.innerText === 'Fabric Modpack' && h.scrollWidth <= h.clientWidth;")
                    .as_bool());
    EXPECT_EQ(cut_on_page(), "");
    EXPECT_TRUE(driver_->execute("const p = document.querySelector('.detail-actions .play-compact');"
                                 "return p.getBoundingClientRect().width >= 240;")
                    .as_bool());
    // Name and Play share one row.
    EXPECT_TRUE(driver_->execute("const n = document.getElementById('detail-title').getBoundingClientRect();"
                                 "const p = document.querySelector('.detail-actions [data-testid=\"play\"]').getBoundingClientRect();"
                                 "return p.top < n.bottom && n.top < p.bottom;")
                    .as_bool());
    shot("catalogue_header_" + text.suffix);
    // The folders, the logs and the screenshots among them, are one menu.
    driver_->click(testid("detail-folders"));
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"detail-logs\"]').getBoundingClientRect().width > 0 && "
                                    "document.querySelector('[data-testid=\"detail-screenshots\"]').getBoundingClientRect().width > 0;"));
    EXPECT_EQ(cut_on_page(), "");
    shot("catalogue_header_folders_" + text.suffix);
    driver_->click(testid("detail-folders"));

    // A resource pack that names no version shows none.
    driver_->click(testid("tab-resourcepacks"));
    ASSERT_TRUE(driver_->wait_until("return !!" + row_with("Faithful 32x.zip") + ";"));
    EXPECT_EQ(driver_->execute("return " + row_with("Faithful 32x.zip") + ".querySelector('.content-meta').innerText;").as_string()
                  .find("?"),
              std::string::npos);
    shot("catalogue_pack_row_" + text.suffix);

    // The catalogue into it: its version and loader filter, by the loader's own name.
    go("search");
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"search-version\"]').value === '1.20.1' && "
                                    "document.querySelector('[data-testid=\"search-loader\"]').value === 'fabric';"));
    EXPECT_EQ(driver_->execute("const s = document.querySelector('[data-testid=\"search-loader\"]');"
                               "return s.options[s.selectedIndex].text;")
                  .as_string(),
              "Fabric");
    // "Install into" lists the favourite first, as the cards do; the chosen one stays.
    EXPECT_EQ(driver_->execute("const s = document.querySelector('[data-testid=\"search-target\"]');"
                               "return [...s.options].map(o => o.value).filter(Boolean).join(',') + ' ' + s.value;")
                  .as_string(),
              "zeta," + kInstallation + " " + kInstallation);
    ASSERT_TRUE(driver_->wait_until("return !!" + hit_named("Sodium Lite") + " && !!" + hit_named("Forge Only") + ";"));
    EXPECT_TRUE(desk::wait_for([&] {
        for (const auto& r : api.server().requests("/v2/search"))
            if (r.query.find("1.20.1") != std::string::npos && r.query.find("fabric") != std::string::npos) return true;
        return false;
    }));
    // A hit names the filtered game version; one not built for it asks
    // first, one for another loader offers nothing.
    EXPECT_TRUE(driver_->execute("return " + hit_named("Sodium Lite") + ".querySelector('.hit-text').innerText.includes('· 1.20.1') && !" +
                                 hit_named("Sodium Lite") + ".querySelector('.hit-text').innerText.includes('1.21');")
                    .as_bool());
    const auto action = [&](const std::string& name) {
        return driver_->execute("const b = " + hit_named(name) + ".querySelector('[data-testid=\"search-install\"]');"
                                "return b.dataset.action + (b.classList.contains('btn-primary') ? ' primary' : '') + (b.disabled ? ' disabled' : '');")
            .as_string();
    };
    EXPECT_EQ(action("Sodium Lite"), "install primary");
    EXPECT_EQ(action("Old Mod"), "ask");
    EXPECT_EQ(action("Forge Only"), "unfit disabled");
    EXPECT_EQ(cut_on_page(), "");
    shot("catalogue_search_" + text.suffix);

    driver_->execute("return " + hit_named("Old Mod") + ".querySelector('[data-testid=\"search-install\"]').click(), true;");
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"confirm-yes\"]');"));
    EXPECT_TRUE(page_shows("Old Mod"));
    shot("catalogue_ask_" + text.suffix);
    driver_->click(".dialog-foot .btn-secondary");
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[role=\"dialog\"]');"));
    EXPECT_TRUE(api.server().requests("/v2/project/oldmod/version").empty());

    // The mod's dialog names what Install takes; installed, the hit offers no second install.
    driver_->execute("return " + hit_named("Sodium Lite") + ".querySelector('.hit-main').click(), true;");
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"details-file-name\"]')?.innerText === 'Version 0.5.8';"));
    // What Install adds is in the first view, above the picture.
    EXPECT_TRUE(in_first_view("[data-testid=\"details-file\"]"));
    EXPECT_EQ(cut_on_page(), "");
    shot("catalogue_mod_details_" + text.suffix);
    driver_->click("[role=\"dialog\"] [data-testid=\"search-install\"]");
    ASSERT_TRUE(page_shows(text.mod_installed));
    EXPECT_TRUE(desk::wait_for([&] { return fs::exists(installation_dir(kInstallation) / "mods" / "sodium-lite-0.5.8.jar"); }));
    ASSERT_TRUE(driver_->wait_until("const b = " + hit_named("Sodium Lite") + ".querySelector('[data-testid=\"search-install\"]');"
                                    "return b.dataset.action === 'installed' && b.disabled && !b.classList.contains('btn-primary') && "
                                    "b.innerText.includes(" + quoted(text.installed) + ");"));
    driver_->click(".dialog-x");
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[role=\"dialog\"]');"));
    shot("catalogue_installed_" + text.suffix);

    // Modpacks: a pack becomes an installation of its own, so the target's filters go.
    choose_kind("modpack");
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"search-version\"]').value === '' && "
                                    "document.querySelector('[data-testid=\"search-loader\"]').value === '' && !!" +
                                    hit_named("Cobble Pack") + ";"));
    driver_->execute("return " + hit_named("Cobble Pack") + ".querySelector('.hit-main').click(), true;");
    ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('[data-testid=\"pack-version-choice\"]').length === 2;"));
    // The newest is chosen until the player picks another; the choice is in
    // the first view, above the picture.
    EXPECT_EQ(driver_->execute("return document.querySelector('[data-testid=\"pack-version-choice\"]:checked').value;").as_string(), "cp2");
    EXPECT_TRUE(in_first_view(".version-choice"));
    driver_->click("[data-testid=\"pack-version-choice\"][value=\"cp1\"]");
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"pack-version-choice\"]:checked')?.value === 'cp1';"));
    EXPECT_EQ(cut_on_page(), "");
    shot("catalogue_pack_details_" + text.suffix);
    driver_->click("[role=\"dialog\"] [data-testid=\"search-install\"]");
    ASSERT_TRUE(page_shows(text.pack_installed));
    // Installed, the dialog says as what and offers no second installation.
    ASSERT_TRUE(driver_->wait_until("const b = document.querySelector('[role=\"dialog\"] [data-testid=\"search-install\"]');"
                                    "return !!b && b.disabled && b.dataset.action === 'installed' && !b.classList.contains('btn-primary') && "
                                    "b.innerText.includes(" + quoted(text.installed_as) + ");"));
    EXPECT_EQ(cut_on_page(), "");
    shot("catalogue_pack_installed_dialog_" + text.suffix);
    ASSERT_TRUE(desk::wait_for([&] {
        const auto i = saved_installation("Cobble Pack");
        return i && i->find("linked_modpack") && i->find("linked_modpack")->is_object();
    }));
    EXPECT_EQ(saved_installation("Cobble Pack")->find("linked_modpack")->find("version_id")->as_string(), "cp1");
    EXPECT_EQ(cdn.served(pack_files[1]), 1u);
    EXPECT_EQ(cdn.served(pack_files[0]), 0u);
}

}  // namespace
