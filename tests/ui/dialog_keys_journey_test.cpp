// Dialogs from the keyboard: Tab stops once in each group (the icon picker
// is one stop, its arrows move the choice), Escape closes only the dialog on
// top, the focus comes back to the control that opened a dialog or to what
// the action changed, and a failure inside a dialog stands inside it.

#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace journey;

class DialogKeys : public WindowJourney {
  protected:
    // The focused element: its test id, else its label, else its tag.
    std::string focused() {
        return driver_
            ->execute("const a = document.activeElement; if (!a || a === document.body) return 'body';"
                      "return [a.dataset?.testid, a.getAttribute('aria-label') ?? a.id ?? a.tagName.toLowerCase()].filter(Boolean).join(': ');")
            .as_string();
    }
    bool focus_is(const std::string& script) {
        return driver_->wait_until("const a = document.activeElement; return !!a && a !== document.body && !!(" + script + ");");
    }
    int dialogs() { return std::stoi(driver_->execute("return String(document.querySelectorAll('[role=\"dialog\"]').length);").as_string()); }
    void open_new_installation() {
        go("installations");
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"inst-new\"]');"));
        driver_->execute("return document.querySelector('[data-testid=\"inst-new\"]').focus(), true;");
        driver_->press(kEnter);
        ASSERT_TRUE(focus_is("a.closest('[role=\"dialog\"]')")) << focused();
        // Every icon of the picker is there.
        ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('[data-testid=\"icon-option\"]').length > 40;"));
    }
    // The Tab presses that bring the focus round the open dialog back to
    // where it stood.
    int presses_round_the_dialog() {
        driver_->execute("window.__start = document.activeElement; return true;");
        for (int n = 1; n <= 200; ++n) {
            driver_->press(kTab);
            if (driver_->execute("return document.activeElement === window.__start;").as_bool()) return n;
        }
        return -1;
    }
    // A player's own icon in the icons folder, so the form offers Delete.
    void add_own_icon() {
        const auto png = dir_.path() / "own-icon.png";
        wrenfold::image::Rgba p{4, 4, std::vector<std::uint8_t>(64, 255)};
        const auto bytes = wrenfold::image::encode_png(p);
        write_file(png, std::string(bytes.begin(), bytes.end()));
        ASSERT_TRUE(driver_->execute("return window.wrenfold.invoke('add_installation_icon', {path: " + quoted(png.string()) +
                                     "}).then(() => true);")
                        .as_bool());
    }
};

// The new installation dialog is crossed in a few presses: the icon picker
// is one stop, the arrows move its choice and Tab leaves it.
TEST_F(DialogKeys, TabStopsOnceAtTheIconPicker) {
    seed_installation("Keys");
    use_english();
    open_window();
    open_new_installation();
    const int presses = presses_round_the_dialog();
    std::fprintf(stderr, "Tab presses round the new installation dialog: %d\n", presses);
    RecordProperty("tab_presses", presses);
    EXPECT_GT(presses, 5);
    EXPECT_LE(presses, 20);

    // Into the picker: its chosen icon holds the focus.
    driver_->execute("return document.querySelector('#inst-name').focus(), true;");
    driver_->press(kTab);
    ASSERT_TRUE(focus_is("a.getAttribute('role') === 'radio' && a.getAttribute('aria-checked') === 'true'")) << focused();
    // The arrows move the choice, and the focus with it.
    const auto moved_from = [&](const std::string& before) {
        return focus_is("a.getAttribute('role') === 'radio' && a.getAttribute('aria-checked') === 'true' && "
                        "a.getAttribute('aria-label') !== " + quoted(before));
    };
    const auto label = [&] { return driver_->execute("return document.activeElement.getAttribute('aria-label');").as_string(); };
    const auto first = label();
    driver_->press(kRight);
    ASSERT_TRUE(moved_from(first)) << focused();
    const auto next = label();
    driver_->press(kRight);
    ASSERT_TRUE(moved_from(next)) << focused();
    driver_->press(kLeft);
    ASSERT_TRUE(focus_is("a.getAttribute('aria-checked') === 'true' && a.getAttribute('aria-label') === " + quoted(next))) << focused();
    const auto second = focused();
    EXPECT_NE(next, first);
    EXPECT_EQ(driver_->execute("return document.querySelectorAll('[data-testid=\"icon-option\"][tabindex=\"0\"]').length;").number_text(),
              "1");
    // Tab leaves the group at once, Shift+Tab comes back to its choice.
    driver_->press(kTab);
    ASSERT_TRUE(focus_is("!a.closest('[data-testid=\"icon-picker\"]')")) << focused();
    driver_->press(kTab, true);
    ASSERT_TRUE(focus_is("a.getAttribute('aria-checked') === 'true'")) << focused();
    EXPECT_EQ(focused(), second);
}

// A confirmation over the form: Escape closes the confirmation alone, and
// the focus goes back to the form's Delete that asked; Escape again closes
// the form, and the focus goes back to the button that opened it.
TEST_F(DialogKeys, EscapeClosesOnlyTheTopDialog) {
    seed_installation("Keys");
    use_english();
    open_window();
    add_own_icon();
    open_new_installation();
    driver_->click("[data-testid=\"icon-option\"][aria-label=\"own-icon\"]");
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"inst-icon-delete\"]');"));
    driver_->execute("return document.querySelector('[data-testid=\"inst-icon-delete\"]').focus(), true;");
    driver_->press(kEnter);
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"confirm-yes\"]');"));
    ASSERT_EQ(dialogs(), 2);
    driver_->press(kEscape);
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"confirm-yes\"]');"));
    EXPECT_EQ(dialogs(), 1);
    EXPECT_TRUE(focus_is("a.dataset.testid === 'inst-icon-delete'")) << focused();
    // The form is still the one dialog the keyboard goes round.
    driver_->press(kTab);
    EXPECT_TRUE(focus_is("a.closest('[role=\"dialog\"]')")) << focused();
    driver_->press(kEscape);
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[role=\"dialog\"]');"));
    EXPECT_TRUE(focus_is("a.dataset.testid === 'inst-new'")) << focused();
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('[inert]');").as_bool());
}

// After each action that closes a dialog or uses up its control, the focus
// stands on the control that opened it, or on what the action changed; never
// on the page's start.
TEST_F(DialogKeys, TheFocusComesBackAfterEachAction) {
    wrenfold::installation::model::InstallationConfiguration registry;
    for (const std::string id : {"Alpha", "Beta", "Gamma"}) {
        auto i = wrenfold::installation::model::Installation::make(id, "1.21");
        i.id = id;
        registry.installations.push_back(i);
    }
    write_file(launcher_dir_ / "installations.json", wrenfold::json::to_text(registry));
    use_english();
    open_window();
    add_own_icon();
    go("installations");
    const auto card = [](const std::string& name) {
        return "[...document.querySelectorAll('[data-testid=\"inst-card\"]')].find(c => "
               "c.querySelector('.inst-card-name')?.textContent === " + quoted(name) + ")";
    };
    const auto press_on = [&](const std::string& element) {
        ASSERT_TRUE(driver_->wait_until("const e = " + element + "; return !!e && !e.disabled;")) << element;
        driver_->execute("return (" + element + ").focus(), true;");
        driver_->press(kEnter);
    };
    const auto edit_of = [&](const std::string& name) {
        return card(name) + "?.querySelector('[aria-label=\"Edit installation: " + name + "\"]')";
    };
    const auto menu_of = [&](const std::string& name) { return card(name) + "?.querySelector('summary')"; };
    const auto delete_in_menu = [&](const std::string& name) {
        return card(name) + "?.querySelector('[role=\"menuitem\"].danger')";
    };
    struct Case {
        std::string name;
        std::function<void()> act;
        std::string focus;  // a script over the focused element `a`
    };
    const std::vector<Case> cases{
        {"an installation selected",
         [&] {
             press_on(card("Gamma") + "?.querySelector('.inst-actions button')");
             ASSERT_TRUE(driver_->wait_until("return " + card("Gamma") + "?.querySelector('.inst-actions button').disabled;"));
         },
         // The chosen one's card: its Select is done for now.
         "a.closest('[data-testid=\"inst-card\"]') === " + card("Gamma")},
        {"a new installation cancelled",
         [&] {
             press_on("document.querySelector('[data-testid=\"inst-new\"]')");
             ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[role=\"dialog\"]');"));
             press_on("[...document.querySelectorAll('[role=\"dialog\"] .dialog-foot button')].find(b => b.textContent === 'Cancel')");
         },
         "a.dataset.testid === 'inst-new'"},
        {"an installation's form saved",
         [&] {
             press_on(edit_of("Beta"));
             ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"inst-save\"]');"));
             press_on("document.querySelector('[data-testid=\"inst-save\"]')");
         },
         "a === " + edit_of("Beta")},
        {"a player's icon deleted in the form",
         [&] {
             press_on(edit_of("Beta"));
             ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"icon-option\"][aria-label=\"own-icon\"]');"));
             driver_->click("[data-testid=\"icon-option\"][aria-label=\"own-icon\"]");
             press_on("document.querySelector('[data-testid=\"inst-icon-delete\"]')");
             press_on("document.querySelector('[data-testid=\"confirm-yes\"]')");
             ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"icon-option\"][aria-label=\"own-icon\"]');"));
         },
         // The deleted icon's place: the choice, now none.
         "a.closest('[role=\"dialog\"]') && a.getAttribute('aria-checked') === 'true'"},
        {"a deletion refused",
         [&] {
             driver_->press(kEscape);
             ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[role=\"dialog\"]');"));
             press_on(menu_of("Gamma"));
             press_on(delete_in_menu("Gamma"));
             press_on("[...document.querySelectorAll('[role=\"dialog\"] .dialog-foot button')].find(b => b.textContent === 'Cancel')");
         },
         "a === " + menu_of("Gamma")},
        {"an installation deleted",
         [&] {
             press_on(menu_of("Alpha"));
             press_on(delete_in_menu("Alpha"));
             press_on("document.querySelector('[data-testid=\"confirm-yes\"]')");
             ASSERT_TRUE(driver_->wait_until("return !" + card("Alpha") + ";"));
         },
         // The card that took its place.
         "a.closest('[data-testid=\"inst-card\"]')"},
        {"a server added",
         [&] {
             press_on(menu_of("Beta"));
             press_on(card("Beta") + "?.querySelectorAll('[role=\"menuitem\"]')[6]");
             ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('#srv-address');"));
             driver_->type("#srv-address", "mc.example.org");
             press_on("[...document.querySelectorAll('[role=\"dialog\"] .dialog-foot button')].find(b => b.textContent === 'Save')");
             ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[role=\"dialog\"]');"));
         },
         "a === " + menu_of("Beta")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.act();
        EXPECT_TRUE(focus_is(c.focus)) << c.name << ": the focus is on " << focused();
    }
}

// A failure of the dialog's own action stands inside the dialog, within
// its box, also when it follows a confirmation that has closed; Escape
// closes the failure alone, and the focus goes back to the button that failed.
TEST_F(DialogKeys, AFailureInADialogStandsInsideIt) {
    seed_installation("Keys");
    use_english();
    open_window();
    add_own_icon();
    open_new_installation();
    const auto fails_inside = [&](const std::string& button, const std::string& picture) {
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"failure\"]');"))
            << driver_->execute("return document.body.innerText;").as_string();
        EXPECT_TRUE(driver_->execute("return !!document.querySelector('[data-testid=\"failure\"]').closest('[role=\"dialog\"]');").as_bool());
        // Drawn within the dialog's box, not below it nor over the page.
        EXPECT_TRUE(driver_->execute(
                               "const f = document.querySelector('[data-testid=\"failure\"]').getBoundingClientRect();"
                               "const d = document.querySelector('[role=\"dialog\"]').getBoundingClientRect();"
                               "return f.height > 0 && f.top >= d.top && f.bottom <= d.bottom + 0.5 && f.left >= d.left && f.right <= d.right;")
                        .as_bool());
        EXPECT_TRUE(focus_is("a.closest('[data-testid=\"failure\"]')")) << focused();
        shot(picture);
        driver_->press(kEscape);
        ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"failure\"]');"));
        EXPECT_EQ(dialogs(), 1);
        EXPECT_TRUE(focus_is("a.dataset.testid === " + quoted(button))) << focused();
    };
    {
        SCOPED_TRACE("a player's icon that cannot be deleted");
        const auto icon = driver_->execute(
            "return window.wrenfold.invoke('get_installation_icon_list').then(l => l.find(i => i.value.includes('own-icon')).value);")
                              .as_string();
        driver_->click("[data-testid=\"icon-option\"][aria-label=\"own-icon\"]");
        // A folder in the icon's place: its deletion fails.
        fs::remove(icon);
        write_file(fs::path(icon) / "in-the-way", "");
        driver_->execute("return document.querySelector('[data-testid=\"inst-icon-delete\"]').focus(), true;");
        driver_->press(kEnter);
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"confirm-yes\"]');"));
        driver_->execute("return document.querySelector('[data-testid=\"confirm-yes\"]').focus(), true;");
        driver_->press(kEnter);
        fails_inside("inst-icon-delete", "dialog_failure_after_confirm_en");
    }
    {
        SCOPED_TRACE("a save that fails");
        driver_->type("#inst-name", "Blocked");
        // A folder where the installations document goes: the save fails.
        fs::remove(launcher_dir_ / "installations.json");
        write_file(launcher_dir_ / "installations.json" / "in-the-way", "");
        driver_->execute("return document.querySelector('[data-testid=\"inst-save\"]').focus(), true;");
        driver_->press(kEnter);
        fails_inside("inst-save", "dialog_failure_inside_en");
    }
}

}  // namespace
