#pragma once

// axe-core (from npm, tests/support/node) over the view the window shows now.

#include <filesystem>
#include <string>

#include "support/desktop/webdriver.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"

namespace journey {

inline std::filesystem::path axe_script() {
    return std::filesystem::path(::wrenfold::testing::test_dir()) / "support" / "node" / "node_modules" / "axe-core" /
           "axe.min.js";
}

// The violations on the view shown now, one a line: the rule, its impact,
// then the first elements it names; empty when none. Of every impact, or of
// impact serious and critical only.
inline std::string axe_violations(wrenfold::testing::desktop::WebDriver& driver, bool serious_only = false) {
    const auto axe = axe_script();
    if (!std::filesystem::exists(axe)) return "axe-core is missing: run npm ci in tests/support/node";
    // The page keeps it while only its address changes.
    if (!driver.execute("return typeof window.axe === 'object';").as_bool())
        driver.execute(wrenfold::testing::read_file(axe) + "\nreturn true;");
    return driver
        .execute(std::string("const serious = ") + (serious_only ? "true" : "false") + ";"
                 "return window.axe.run(document, {resultTypes: ['violations']}).then(r => r.violations"
                 "  .filter(v => !serious || v.impact === 'serious' || v.impact === 'critical')"
                 "  .map(v => v.id + ' (' + v.impact + '): ' + v.nodes.slice(0, 3).map(n => n.target.join(' ')).join(' | '))"
                 "  .join('\\n'));")
        .as_string();
}

}  // namespace journey
