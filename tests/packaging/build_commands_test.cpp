// The README's two commands, `bash scripts/setup.sh` and then
// `bash scripts/test.sh`, as a newcomer runs them: the second must configure
// the build folder exactly as the first did, or every object is compiled
// again. CMake, CTest and dpkg are stand-ins that record what they were asked.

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
using wrenfold::testing::write_file;

// Each configure ("-S ...") and build ("--build ...") the script asks for, one a line.
constexpr const char* kCmake = R"(#!/bin/sh
case "$1" in -S|--build) echo "$*" >>"$RECORD" ;; esac
)";
constexpr const char* kInstalled = "#!/bin/sh\nprintf 'install ok installed'\n";
constexpr const char* kNothing = "#!/bin/sh\nexit 0\n";

TEST(BuildCommands, TheTestsBuildTheFolderSetupMadeWithTheSameFlagsAndWarningsAsErrors) {
    TempDir dir{"build-commands"};
    const fs::path bin = dir.path() / "bin";
    const std::pair<const char*, const char*> stand_ins[] = {
        {"cmake", kCmake}, {"ctest", kNothing}, {"dpkg-query", kInstalled}, {"node", kNothing}, {"npm", kNothing}};
    for (const auto& [name, script] : stand_ins) {
        write_file(bin / name, script);
        fs::permissions(bin / name, fs::perms(0755));
    }
    const fs::path source = fs::path(wrenfold::testing::test_dir()).parent_path();
    auto run = [&](const char* script) {
        const fs::path record = dir.path() / (std::string(script) + ".record");
        const fs::path log = dir.path() / (std::string(script) + ".log");
        desktop::Child child = desktop::spawn(
            {desktop::which("bash"), (source / "scripts" / script).string()},
            {"PATH=" + bin.string() + ":/usr/bin:/bin", "HOME=" + dir.path().string(), "RECORD=" + record.string()},
            log);
        EXPECT_TRUE(child.exited());
        EXPECT_EQ(child.exit_code(), 0) << read_file(log);
        return read_file(record);
    };
    const std::string setup = run("setup.sh");
    const std::string tests = run("test.sh");
    EXPECT_EQ(tests, setup);
    EXPECT_NE(setup.find("--build build"), std::string::npos) << setup;
    EXPECT_NE(tests.find(" -DWRENFOLD_WERROR=ON"), std::string::npos) << tests;
}

}  // namespace
}  // namespace wrenfold::packaging
