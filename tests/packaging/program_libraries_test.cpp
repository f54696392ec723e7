// What the built programs link: the libraries a package must bring or the
// AppImage must carry. ICU is not among them (its data alone is 31 MB): the
// Unicode tables the programs ask are drawn from it at build time.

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

TEST(ProgramLibraries, NeedNoIcu) {
    TempDir dir{"program-libraries"};
    const struct {
        const char* name;
        const char* path;
    } programs[] = {{"wrenfold", wrenfold::testing::window_bin()}, {"wrenfold-headless", wrenfold::testing::headless_bin()}};
    for (const auto& program : programs) {
        const fs::path out = dir.path() / (std::string(program.name) + ".dynamic");
        desktop::Child readelf = desktop::spawn({desktop::which("readelf"), "-d", program.path}, {"PATH=/usr/bin:/bin"}, out);
        ASSERT_TRUE(readelf.exited());
        ASSERT_EQ(readelf.exit_code(), 0) << read_file(out);
        const std::string dynamic = read_file(out);
        EXPECT_NE(dynamic.find("(NEEDED)"), std::string::npos) << program.name << ": " << dynamic;
        EXPECT_EQ(dynamic.find("[libicu"), std::string::npos) << program.name << ": " << dynamic;
    }
}

}  // namespace
}  // namespace wrenfold::packaging
