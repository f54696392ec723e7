// Pictures in the real window: the default picture of an installation
// without an icon; a built-in icon picked from the icon picker's previews and
// drawn from the launcher's icons folder on its card, in its header and in
// the main bar; and the view's own snapshot on every page and after the
// dialogs. Both languages.

#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using namespace journey;

struct Texts {
    std::string suffix;
    std::string none;  // the picker's "no icon"
};
const Texts kRussian{.suffix = "ru", .none = "Нет"};
const Texts kEnglish{.suffix = "en", .none = "None"};
void PrintTo(const Texts& texts, std::ostream* os) { *os << texts.suffix; }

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
    shot("pictures_main_" + texts.suffix);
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
            driver_->screenshot(fs::path(WRENFOLD_SCREENSHOT_DIR) / ("ui_view_" + name + "_" + texts.suffix + ".png"));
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
