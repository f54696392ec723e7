// Pictures in the real window: the default picture of an installation
// without an icon; a built-in icon picked from the icon picker's previews and
// drawn from the launcher's icons folder on its card, in its header and in
// the main bar; an offline account's default face; search hits with art from
// a stand-in for the providers' image host, and none from a host the page
// policy does not name; and the view's own snapshot on every page and after
// the dialogs. Both languages.

#include "test_paths.hpp"
#include "platform/image/encode.hpp"
#include "support/http/scripted_server.hpp"
#include "support/modrinth/fake.hpp"
#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using namespace journey;
namespace mr = wrenfold::testing::modrinth;
using wrenfold::testing::http::Reply;
using wrenfold::testing::http::ScriptedServer;

struct Texts {
    std::string suffix;
    std::string none;  // the picker's "no icon"
};
const Texts kRussian{.suffix = "ru", .none = "Нет"};
const Texts kEnglish{.suffix = "en", .none = "None"};
void PrintTo(const Texts& texts, std::ostream* os) { *os << texts.suffix; }

// A PNG of w × h green pixels.
std::string green_png(int w, int h) {
    wrenfold::image::Rgba p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0)};
    for (std::size_t i = 0; i < p.pixels.size(); i += 4) {
        p.pixels[i + 1] = 200;
        p.pixels[i + 3] = 255;
    }
    const auto png = wrenfold::image::encode_png(p);
    return {png.begin(), png.end()};
}

// The script that tells whether the first element `css` is a loaded picture
// `width` pixels wide.
std::string drawn(const std::string& css, int width) {
    return "const i = document.querySelector(" + quoted(css) + ");"
           "return !!i && i.complete && i.naturalWidth === " + std::to_string(width) + ";";
}

class PicturesJourney : public WindowJourney, public ::testing::WithParamInterface<Texts> {
  protected:
    void SetUp() override {
        WindowJourney::SetUp();
        if (IsSkipped()) return;
        if (GetParam().suffix == "en") use_english();
    }
};

INSTANTIATE_TEST_SUITE_P(Languages, PicturesJourney, ::testing::Values(kRussian, kEnglish),
                         [](const auto& info) { return info.param.suffix; });

TEST_P(PicturesJourney, APickedBuiltInIconIsDrawnOnTheCardAndInTheMainBar) {
    const auto& texts = GetParam();
    open_window();
    go("installations");
    // The default installation has no icon: the built-in grass block (512
    // pixels wide) stands for it, not the letters of "1.21".
    ASSERT_TRUE(driver_->wait_until(drawn("[data-testid=\"inst-card\"] img.inst-icon", 512)));
    driver_->click("[data-testid=\"inst-card\"] .inst-actions button:nth-child(2)");

    // The picker shows every icon of the icons folder as its picture.
    ASSERT_TRUE(driver_->wait_until(
        "const imgs = [...document.querySelectorAll('[data-testid=\"icon-option\"] img')];"
        "return imgs.length === 47 && imgs.every(i => i.complete && i.naturalWidth > 0);"))
        << driver_->execute("return document.querySelector('[data-testid=\"icon-picker\"]')?.outerHTML.slice(0, 2000) ?? 'none';")
               .as_string();
    EXPECT_EQ(driver_->execute("return document.querySelector('[data-testid=\"icon-option\"][aria-checked=\"true\"]').getAttribute('aria-label');")
                  .as_string(),
              texts.none);
    driver_->click("[data-testid=\"icon-option\"][aria-label=\"netherrack\"]");
    EXPECT_TRUE(driver_->wait_until(
        "return document.querySelector('[data-testid=\"icon-option\"][aria-checked=\"true\"]')?.getAttribute('aria-label') === 'netherrack';"));
    shot("pictures_icon_picker_" + texts.suffix);
    driver_->click(testid("inst-save"));

    ASSERT_TRUE(desk::wait_for([&] {
        const auto saved = saved_installation("1.21");
        const auto* icon = saved ? saved->find("icon") : nullptr;
        return icon && icon->is_object() && icon->find("value")->as_string().ends_with("/icons/netherrack.png");
    }));
    // Drawn from the file on the card (the built-in icons are 300 pixels wide) ...
    EXPECT_TRUE(driver_->wait_until(drawn("[data-testid=\"inst-card\"] img.inst-icon", 300)));
    EXPECT_TRUE(driver_->execute("return document.querySelector('[data-testid=\"inst-card\"] img.inst-icon').getAttribute('src');")
                    .as_string()
                    .ends_with("/icons/netherrack.png"));
    shot("pictures_installations_" + texts.suffix);
    // ... in the installation's header ...
    open_installation("1.21");
    EXPECT_TRUE(driver_->wait_until(drawn(".detail-title img.inst-icon", 300)));
    shot("pictures_installation_" + texts.suffix);
    // ... and in the main bar.
    go("main");
    EXPECT_TRUE(driver_->wait_until(drawn(".main-inst img.inst-icon", 300)));

    // An offline account shows a default face, in the list and in the main bar.
    go("accounts");
    driver_->click(testid("acc-add-offline"));
    driver_->type("#acc-name", "Pixel");
    driver_->click(testid("acc-offline-save"));
    ASSERT_TRUE(driver_->wait_until(
        "const row = [...document.querySelectorAll('[data-testid=\"acc-row\"]')].find(r => r.innerText.includes('Pixel'));"
        "const i = row && row.querySelector('img.account-head');"
        "return !!i && i.complete && i.naturalWidth > 0 && i.src.startsWith('data:image/svg+xml');"));
    shot("pictures_accounts_" + texts.suffix);
    go("main");
    EXPECT_TRUE(driver_->wait_until(
        "const i = document.querySelector('.main-account img.account-head');"
        "return !!i && i.complete && i.naturalWidth > 0 && i.src.startsWith('data:image/svg+xml');"));
    shot("pictures_main_" + texts.suffix);
}

TEST_P(PicturesJourney, SearchHitsShowArtFromTheImageHost) {
    if (!has_command("search_modifications")) GTEST_SKIP() << "this build's command table has no catalogue commands";
    const auto& texts = GetParam();
    // Stand-ins on loopback addresses that no other rule of the page policy
    // covers: only the one named as the providers' image host may answer.
    ScriptedServer images("127.0.0.2");
    images.route("/data/AANobbMI/icon.png", Reply::text(green_png(6, 6)).header("Content-Type", "image/png"));
    ScriptedServer stranger("127.0.0.3");
    stranger.route("/icon.png", Reply::text(green_png(6, 6)).header("Content-Type", "image/png"));

    mr::ModrinthFake api;
    mr::HitFixture sodium{.project_id = "AANobbMI", .title = "Sodium", .categories = {"fabric"}, .versions = {"1.21"}};
    sodium.icon_url = images.url("/data/AANobbMI/icon.png");
    mr::HitFixture lithium{.project_id = "gvQqBUqZ", .title = "Lithium", .categories = {"fabric"}, .versions = {"1.21"}};
    lithium.icon_url = stranger.url("/icon.png");
    api.search(mr::projects_json({sodium, lithium}, 0, 20, 2));
    auto settings = read_file(launcher_dir_ / "common.json");
    const std::string at = R"("network_settings":{)";
    settings.insert(settings.find(at) + at.size(), R"("modrinth_base_url":")" + api.base_url() + R"(",)");
    write_file(launcher_dir_ / "common.json", settings);

    open_window({{"modrinth_cdn", images.origin()}});
    go("search");
    ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('[data-testid=\"search-hit\"]').length === 2;"));
    EXPECT_TRUE(driver_->wait_until(drawn("[data-testid=\"search-hit\"] img.content-icon", 6)));
    // The other host's picture is refused, and its hit keeps its letters.
    EXPECT_TRUE(driver_->wait_until(
        "const hit = [...document.querySelectorAll('[data-testid=\"search-hit\"]')].find(h => h.innerText.includes('Lithium'));"
        "return !!hit && !!hit.querySelector('.initials') && !hit.querySelector('img');"));
    EXPECT_FALSE(images.requests("/data/AANobbMI/icon.png").empty());
    EXPECT_TRUE(stranger.requests().empty());
    shot("pictures_search_" + texts.suffix);
}

// Every page, a dialog open and closed, and a form: the view answers with its
// own picture each time.
TEST_P(PicturesJourney, TheViewsOwnSnapshotAnswersOnEveryPage) {
    const auto& texts = GetParam();
    open_window();
    std::vector<std::string> silent;
    const auto snapshot = [&](const std::string& name) {
        driver_->wait_until("return document.fonts.status === 'loaded';", 20s);
        try {
            driver_->screenshot(fs::path(::wrenfold::testing::screenshot_dir()) / ("ui_view_" + name + "_" + texts.suffix + ".png"));
        } catch (const std::exception& e) {
            silent.push_back(name + ": " + e.what());
        }
    };
    snapshot("main");
    for (const std::string page : {"installations", "search", "skins", "coop", "community", "accounts", "settings"}) {
        driver_->click(testid("nav-" + page));
        ASSERT_TRUE(driver_->wait_until("return location.hash.startsWith('#/" + page + "');"));
        snapshot(page);
    }
    go("installations");
    driver_->click(testid("inst-new"));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"icon-picker\"]');"));
    snapshot("installation_form");
    driver_->click(".dialog-foot .btn:first-child");
    snapshot("installations_after_form");
    go("accounts");
    driver_->click(testid("acc-add-offline"));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('#acc-name');"));
    snapshot("account_form");
    EXPECT_TRUE(silent.empty()) << ::testing::PrintToString(silent);
}

}  // namespace
