// Every page of the window, in English, checked by axe-core (from npm,
// tests/support/node) as the window shows it: no violation of impact
// serious or critical, and none in a dialog over its page.

#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace journey;

const fs::path kAxe = fs::path(::wrenfold::testing::test_dir()) / "support" / "node" / "node_modules" / "axe-core" / "axe.min.js";

class Accessibility : public WindowJourney {
  protected:
    // The serious and critical violations on the page shown now, one a line.
    std::string violations() { return axe_violations(true); }
};

TEST_F(Accessibility, NoPageHasASeriousViolation) {
    ASSERT_TRUE(fs::exists(kAxe)) << "run npm ci in tests/support/node";
    seed_installation("Checked");
    use_english();
    open_window();
    // The checker runs: a button without a name is caught.
    driver_->execute("const b = document.createElement('button'); b.id = 'axe-probe'; document.body.append(b); return true;");
    EXPECT_NE(violations().find("button-name (critical): #axe-probe"), std::string::npos) << violations();
    driver_->execute("document.getElementById('axe-probe').remove(); return true;");
    struct Stop {
        std::string hash;
        std::string ready;  // a selector the page shows once drawn
    };
    const std::vector<Stop> pages{
        {"#/main", testid("play-state")},
        {"#/installations", testid("inst-card")},
        {"#/import", "main, .page"},
        {"#/search", ".page"},
        {"#/skins", ".page"},
        {"#/coop", ".page"},
        {"#/community/news", ".page-community"},
        {"#/community/feed", ".page-community"},
        {"#/community/servers", ".page-community"},
        {"#/community/profile", ".page-community"},
        {"#/community/changelog", ".page-community"},
        {"#/accounts", ".page"},
        {"#/settings", ".page"},
    };
    for (const auto& page : pages) {
        driver_->execute("location.hash = " + quoted(page.hash) + "; return true;");
        ASSERT_TRUE(driver_->wait_until("return location.hash === " + quoted(page.hash) + " && !!document.querySelector(" +
                                        quoted(page.ready) + ");"))
            << page.hash;
        // Pictures and lists settle first.
        driver_->execute("return new Promise(r => setTimeout(() => r(true), 300));");
        EXPECT_EQ(violations(), "") << page.hash;
    }
    // An installation's page, each tab.
    open_installation("Checked");
    for (const std::string tab : {"mods", "resourcepacks", "shaders", "worlds", "snapshots"}) {
        driver_->click(testid("tab-" + tab));
        ASSERT_TRUE(driver_->wait_until("return document.querySelector(" + quoted(testid("tab-" + tab)) +
                                        ").getAttribute('aria-selected') === 'true';"));
        EXPECT_EQ(violations(), "") << "installation tab " << tab;
    }
    // A dialog open over its page.
    go("installations");
    driver_->click(testid("inst-new"));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[role=\"dialog\"]');"));
    EXPECT_EQ(violations(), "") << "the new installation dialog";
}

}  // namespace
