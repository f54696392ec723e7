/*
 * Checks how the base data directory is chosen and that the first use of FILE_UTIL creates its
 * folders; the second test needs XDG_DATA_HOME set beforehand, since it makes a path straight from
 * std::getenv.
 */
#include "util/file/file_util.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace wrenfold::util::file {
namespace {

namespace fs = std::filesystem;

// A relative or empty value counts as unset: "relative/data" gives way to /home/u/.local/share,
// and a relative home with no temporary folder ends at /tmp.
TEST(FileUtilBaseDir, ResolutionOrder) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* tmp;
        const char* expected;
    };
    const Case cases[] = {
        {"/x/data", "/home/u", "/t", "/x/data"},
        {"relative/data", "/home/u", "/t", "/home/u/.local/share"},
        {"", "/home/u", "/t", "/home/u/.local/share"},
        {nullptr, "/home/u", nullptr, "/home/u/.local/share"},
        {nullptr, nullptr, "/t", "/t"},
        {nullptr, "relative", nullptr, "/tmp"},
        {nullptr, nullptr, nullptr, "/tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(resolve_base_dir(c.xdg, c.home, c.tmp), fs::path(c.expected));
    }
}

TEST(FileUtil, FirstUseCreatesBothDirectoriesUnderTheDataDirectory) {
    const fs::path data = std::getenv("XDG_DATA_HOME");
    EXPECT_EQ(FILE_UTIL->launcher_dir, data / ".wrenfold");
    EXPECT_EQ(FILE_UTIL->minecraft_dir, data / ".minecraft");
    EXPECT_TRUE(fs::is_directory(FILE_UTIL->launcher_dir));
    EXPECT_TRUE(fs::is_directory(FILE_UTIL->minecraft_dir));
    EXPECT_EQ(logs_dir(), data / "Wrenfold" / "logs");
    // Asking for the log folder only computes its path and must not create it.
    EXPECT_FALSE(fs::exists(logs_dir()));
}

}  // namespace
}  // namespace wrenfold::util::file
