// What the built programs ask of the loader: the libraries a package must
// bring or the AppImage must carry, and the symbols they export. ICU is not
// among the libraries (its data alone is 31 MB: the Unicode tables are drawn
// from it at build time), and the window exports none of its own functions
// (15,500 names that every start would map and search).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/desktop/desktop.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"

namespace wrenfold::packaging {
namespace {

namespace fs = std::filesystem;
namespace desktop = wrenfold::testing::desktop;
using wrenfold::testing::read_file;
using wrenfold::testing::TempDir;

TEST(ProgramLibraries, NeedNoIcuAndExportNoneOfTheirOwnFunctions) {
    TempDir dir{"program-libraries"};
    const struct {
        const char* program;
        const char* path;
        const char* table;  // readelf's option
        const char* present;
        const char* absent;
    } cases[] = {
        {"wrenfold", wrenfold::testing::window_bin(), "--dynamic", "(NEEDED)", "[libicu"},
        {"wrenfold-headless", wrenfold::testing::headless_bin(), "--dynamic", "(NEEDED)", "[libicu"},
        {"wrenfold", wrenfold::testing::window_bin(), "--dyn-syms", "GLOBAL", "_ZN8wrenfold"},
        {"wrenfold-headless", wrenfold::testing::headless_bin(), "--dyn-syms", "GLOBAL", "_ZN8wrenfold"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.table);
        const fs::path out = dir.path() / (std::to_string(n++) + ".txt");
        desktop::Child readelf =
            desktop::spawn({desktop::which("readelf"), "--wide", c.table, c.path}, {"PATH=/usr/bin:/bin"}, out);
        ASSERT_TRUE(readelf.exited());
        ASSERT_EQ(readelf.exit_code(), 0) << read_file(out);
        const std::string said = read_file(out);
        EXPECT_NE(said.find(c.present), std::string::npos) << said.substr(0, 2000);
        const auto at = said.find(c.absent);
        EXPECT_EQ(at, std::string::npos) << said.substr(at == std::string::npos ? 0 : at, 300);
    }
}

}  // namespace
}  // namespace wrenfold::packaging
