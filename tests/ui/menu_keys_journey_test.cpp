// The "⋯" menus from the keyboard, as menu buttons are driven: Enter or
// Down opens one on its first item, Up on its last; Up and Down go round
// past the disabled items, Home and End go to the ends; Escape closes it and
// gives the focus back to its button, Tab leaves it closed. In English and
// German, with axe-core finding nothing on the page with the menu open.

#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using namespace journey;

struct Language {
    std::string tag;
    std::string suffix;
    std::string content;  // the menu's first item
    std::string copy;     // its second
    std::string folder;   // the next enabled one
    std::string remove;   // its last
};
const Language kLanguages[] = {
    {"en-US", "en", "Mods and worlds", "Copy", "Open folder", "Delete"},
    {"de-DE", "de", "Mods und Welten", "Kopieren", "Ordner öffnen", "Löschen"},
};
void PrintTo(const Language& l, std::ostream* os) { *os << l.suffix; }

class MenuKeys : public WindowJourney, public ::testing::WithParamInterface<Language> {
  protected:
    // The focused element's text, or "button" for the first card's menu
    // button, "body" when nothing holds the focus.
    std::string focused() {
        return driver_
            ->execute("const a = document.activeElement; if (!a || a === document.body) return 'body';"
                      "if (a === document.querySelector('[data-testid=\"inst-card\"] details.menu > summary')) return 'button';"
                      "return a.getAttribute('role') === 'menuitem' ? a.textContent.trim() : a.outerHTML.slice(0, 80);")
            .as_string();
    }
    bool focus_on(const std::string& what) {
        return driver_->wait_until(
            "const a = document.activeElement; const b = document.querySelector('[data-testid=\"inst-card\"] details.menu > summary');"
            "return " + quoted(what) + " === 'button' ? a === b : a?.getAttribute('role') === 'menuitem' && a.textContent.trim() === " +
            quoted(what) + ";");
    }
    bool menu_open() {
        return driver_->execute("return !!document.querySelector('[data-testid=\"inst-card\"] details.menu').open;").as_bool();
    }
    std::string expanded() {
        return driver_->execute("return document.querySelector('[data-testid=\"inst-card\"] details.menu > summary').getAttribute('aria-expanded');")
            .as_string();
    }
};

INSTANTIATE_TEST_SUITE_P(Languages, MenuKeys, ::testing::ValuesIn(kLanguages), [](const auto& info) { return info.param.suffix; });

TEST_P(MenuKeys, TheArrowsHomeEndAndEscapeDriveAnInstallationsMenu) {
    const auto& lang = GetParam();
    seed_installation("Menu");
    use_language(lang.tag);
    open_window();
    go("installations");
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"inst-card\"] details.menu > summary');"));
    const std::string button = "[data-testid=\"inst-card\"] details.menu > summary";
    EXPECT_EQ(driver_->execute("return document.querySelector(" + quoted(button) + ").getAttribute('aria-haspopup');").as_string(), "menu");
    EXPECT_EQ(expanded(), "false");
    driver_->execute("return document.querySelector(" + quoted(button) + ").focus(), true;");

    // Enter opens it on its first item.
    driver_->press(kEnter);
    ASSERT_TRUE(focus_on(lang.content)) << focused();
    EXPECT_TRUE(menu_open());
    EXPECT_EQ(expanded(), "true");
    // Down, and Up round past the start to the last item; "Move up" and
    // "Move down" of the only installation are disabled and skipped.
    driver_->press(kDown);
    ASSERT_TRUE(focus_on(lang.copy)) << focused();
    driver_->press(kDown);
    ASSERT_TRUE(focus_on(lang.folder)) << focused();
    driver_->press(kUp);
    ASSERT_TRUE(focus_on(lang.copy)) << focused();
    driver_->press(kUp);
    driver_->press(kUp);
    ASSERT_TRUE(focus_on(lang.remove)) << focused();
    driver_->press(kDown);
    ASSERT_TRUE(focus_on(lang.content)) << focused();
    driver_->press(kEnd);
    ASSERT_TRUE(focus_on(lang.remove)) << focused();
    driver_->press(kHome);
    ASSERT_TRUE(focus_on(lang.content)) << focused();
    shot("menu_keys_open_" + lang.suffix);
    EXPECT_EQ(axe_violations(), "") << "the installations page with its menu open";

    // Escape closes it, and its button has the focus again.
    driver_->press(kEscape);
    ASSERT_TRUE(focus_on("button")) << focused();
    EXPECT_FALSE(menu_open());
    EXPECT_EQ(expanded(), "false");
    // Up opens it on its last item; Escape again.
    driver_->press(kUp);
    ASSERT_TRUE(focus_on(lang.remove)) << focused();
    driver_->press(kEscape);
    ASSERT_TRUE(focus_on("button")) << focused();
    // Down opens it too; Tab leaves it, and it closes behind the focus.
    driver_->press(kDown);
    ASSERT_TRUE(focus_on(lang.content)) << focused();
    driver_->press(kTab);
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"inst-card\"] details.menu').open;")) << focused();
    EXPECT_NE(focused(), "body");
    EXPECT_EQ(expanded(), "false");
}

}  // namespace
