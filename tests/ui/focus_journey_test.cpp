// Keyboard journeys where the focused control goes away: an item removed
// from its list, a panel closed, a list drawn anew. The focus lands on a
// control that makes sense each time, never on the page's start, and
// axe-core finds nothing on the view it leaves. In English and German.

#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace journey;

struct Language {
    std::string tag, suffix;
};
const Language kLanguages[] = {{"en-US", "en"}, {"de-DE", "de"}};
void PrintTo(const Language& l, std::ostream* os) { *os << l.suffix; }

class FocusJourney : public WindowJourney, public ::testing::WithParamInterface<Language> {
  protected:
    // The focused control, shortly: its test id or label, else its text.
    std::string focused() {
        return driver_
            ->execute("const a = document.activeElement; if (!a || a === document.body) return 'body';"
                      "return a.dataset.testid || a.getAttribute('aria-label') || a.textContent.trim().slice(0, 40) || a.tagName;")
            .as_string();
    }
    // Waits until the focus stands on a shown control for which `check`
    // (a script expression on `a`) holds.
    bool focus_on(const std::string& check) {
        return driver_->wait_until("const a = document.activeElement;"
                                   "return !!a && a !== document.body && a.getClientRects().length > 0 && !!(" + check + ");");
    }
    void focus(const std::string& script) { driver_->execute("return (" + script + ").focus(), true;"); }
    static std::string card(const std::string& name) {
        return "[...document.querySelectorAll('[data-testid=\"inst-card\"]')].find(c => "
               "c.querySelector('.inst-card-name')?.textContent === " + quoted(name) + ")";
    }
    // From the menu of the card of `name`, the item `downs` below its first,
    // chosen with Enter.
    void choose_in_menu(const std::string& name, int downs) {
        focus(card(name) + ".querySelector('details.menu > summary')");
        driver_->press(kEnter);
        ASSERT_TRUE(focus_on("a.getAttribute('role') === 'menuitem'")) << focused();
        for (int i = 0; i < downs; ++i) driver_->press(kDown);
        driver_->press(kEnter);
    }
};

INSTANTIATE_TEST_SUITE_P(Languages, FocusJourney, ::testing::ValuesIn(kLanguages), [](const auto& info) { return info.param.suffix; });

TEST_P(FocusJourney, TheFocusLandsOnAControlWhenItsOwnGoes) {
    const auto& lang = GetParam();
    namespace model = wrenfold::installation::model;
    model::InstallationConfiguration registry;
    for (const auto* id : {"Alpha", "Beta", "Gamma"}) {
        auto i = model::Installation::make(id, "1.21");
        i.id = id;
        registry.installations.push_back(i);
    }
    write_file(launcher_dir_ / "installations.json", wrenfold::json::to_text(registry));
    write_mod(installation_dir("Alpha") / "mods" / "only.jar", "Only Mod", "1.0");
    use_language(lang.tag);
    open_window();

    struct Step {
        std::string name;
        std::function<void()> act;
        std::string lands;  // a script expression on the focused `a`
    };
    const std::vector<Step> steps{
        // A list drawn anew in another order: "Move down" (the third item,
        // past the disabled "Move up") keeps the focus on the moved card's menu.
        {"a list drawn anew",
         [&] {
             go("installations");
             ASSERT_TRUE(driver_->wait_until("return !!" + card("Alpha") + ";"));
             choose_in_menu("Alpha", 2);
         },
         "a.closest('[data-testid=\"inst-card\"]')?.querySelector('.inst-card-name')?.textContent === 'Alpha'"},
        // A card deleted from its menu, after its confirmation: the card
        // that took its place.
        {"a removed item",
         [&] {
             go("installations");
             ASSERT_TRUE(driver_->wait_until("return !!" + card("Gamma") + ";"));
             focus(card("Gamma") + ".querySelector('details.menu > summary')");
             driver_->press(kEnter);
             ASSERT_TRUE(focus_on("a.getAttribute('role') === 'menuitem'")) << focused();
             driver_->press(kEnd);
             driver_->press(kEnter);
             ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"confirm-yes\"]');"));
             focus("document.querySelector('[data-testid=\"confirm-yes\"]')");
             driver_->press(kEnter);
             ASSERT_TRUE(driver_->wait_until("return !" + card("Gamma") + ";"));
         },
         "!!a.closest('[data-testid=\"inst-card\"]')"},
        // The only mod of a list deleted: the list goes with it.
        {"the last item of a list removed",
         [&] {
             open_installation("Alpha");
             driver_->click(testid("tab-mods"));
             ASSERT_TRUE(driver_->wait_until("return !!" + row_with("Only Mod") + ";"));
             focus(row_with("Only Mod") + ".querySelector('details.menu > summary')");
             driver_->press(kEnter);
             ASSERT_TRUE(focus_on("a.getAttribute('role') === 'menuitem'")) << focused();
             driver_->press(kEnd);
             driver_->press(kEnter);
             ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"confirm-yes\"]');"));
             focus("document.querySelector('[data-testid=\"confirm-yes\"]')");
             driver_->press(kEnter);
             ASSERT_TRUE(driver_->wait_until("return !" + row_with("Only Mod") + ";"));
         },
         "!!a.closest('#detail-panel, .tabs, .page-detail')"},
        // A note closed with its own ×.
        {"a closed panel",
         [&] {
             go("installations");
             ASSERT_TRUE(driver_->wait_until("return !!" + card("Alpha") + ";"));
             // A server added says so in a note at the window's foot.
             focus(card("Alpha") + ".querySelector('details.menu > summary')");
             driver_->press(kUp);
             driver_->press(kUp);
             ASSERT_TRUE(focus_on("a.getAttribute('role') === 'menuitem'")) << focused();
             driver_->press(kEnter);
             ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('#srv-address');"));
             driver_->type("#srv-address", "mc.example.org");
             focus("document.querySelector('[role=\"dialog\"] .dialog-foot .btn-primary')");
             driver_->press(kEnter);
             ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('.toast .toast-x');"));
             focus("document.querySelector('.toast .toast-x')");
             driver_->press(kEnter);
             ASSERT_TRUE(driver_->wait_until("return !document.querySelector('.toast');"));
         },
         "true"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        if (HasFatalFailure()) return;
        EXPECT_TRUE(focus_on(step.lands)) << focused();
        EXPECT_EQ(axe_violations(), "") << "the view after " << step.name;
    }
    shot("focus_after_removals_" + lang.suffix);
}

}  // namespace
