// The build players get (-DWRENFOLD_PLAYER_BUILD=ON), configured into a
// scratch folder and read, not compiled: Debian's hardening, no path of the
// builder's machine, the release's date from SOURCE_DATE_EPOCH, and a second
// configure that keeps what the first wrote, so nothing is rebuilt.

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

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(PlayerBuild, IsHardenedCarriesNoBuilderPathAndDatesItsReleaseFromTheSource) {
    TempDir dir{"player-build"};
    const fs::path source = fs::path(wrenfold::testing::test_dir()).parent_path();
    const fs::path build = dir.path() / "build";
    auto configure = [&](const char* epoch) {
        const fs::path log = dir.path() / "configure.log";
        desktop::Child cmake = desktop::spawn(
            {desktop::which("cmake"), "-S", source.string(), "-B", build.string(), "-G", "Ninja",
             "-DCMAKE_BUILD_TYPE=Release", "-DWRENFOLD_PLAYER_BUILD=ON"},
            {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir.path().string(), std::string("SOURCE_DATE_EPOCH=") + epoch},
            log);
        ASSERT_TRUE(cmake.exited());
        ASSERT_EQ(cmake.exit_code(), 0) << read_file(log);
    };
    // 1970-01-02, then a day later.
    ASSERT_NO_FATAL_FAILURE(configure("86400"));
    const fs::path facts = build / "generated/main/build_facts.hpp";
    const std::string first_facts = read_file(facts);
    EXPECT_TRUE(has(first_facts, "1970-01-02 00:00:00")) << first_facts;

    const std::string ninja = read_file(build / "build.ninja");
    for (const char* flag : {"-D_FORTIFY_SOURCE=2", "-Wl,-z,relro", "-Wl,-z,now", "-ffile-prefix-map="})
        EXPECT_TRUE(has(ninja, flag)) << flag;
    EXPECT_FALSE(has(ninja, "WRENFOLD_SOURCE_ICON"));

    for (const char* file : {"packaging/com.ketlo.wrenfold.metainfo.xml", "packaging/wrenfold.6",
                             "packaging/wrenfold-headless.6"})
        EXPECT_TRUE(has(read_file(build / file), "1970-01-02")) << file;
    // The folders the launcher keeps its own and the game's files in.
    const std::string page = read_file(build / "packaging/wrenfold.6");
    EXPECT_TRUE(has(page, "$XDG_DATA_HOME/.wrenfold/")) << page;
    EXPECT_TRUE(has(page, "$XDG_DATA_HOME/.minecraft/")) << page;

    const auto written = fs::last_write_time(facts);
    ASSERT_NO_FATAL_FAILURE(configure("172800"));
    EXPECT_EQ(read_file(facts), first_facts);
    EXPECT_EQ(fs::last_write_time(facts), written);
}

}  // namespace
}  // namespace wrenfold::packaging
