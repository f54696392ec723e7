/*
 * Checks how the data, home and temporary folders are chosen. The resolve functions take the
 * environment values as arguments, so the cases run without changing the environment of the test
 * program. The fallback to the account database is compared with what getent prints, and the
 * private temporary folder is tried against entries that already hold its name. The last test
 * looks at the FILE_UTIL object, which works from the real XDG_DATA_HOME.
 */
#include "config/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace wrenfold::config::folders {
namespace {

namespace fs = std::filesystem;

TEST(FileUtilBaseDir, ResolutionOrder) {
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<const char*> expected;
    };
    // An absolute xdg value wins even with an empty home. A relative, empty or null one is passed
    // over for home plus .local/share, and without an absolute home there is no result at all.
    const Case cases[] = {
        {"/x/data", "/home/u", "/x/data"},
        {"/x/data", "", "/x/data"},
        {"relative/data", "/home/u", "/home/u/.local/share"},
        {"", "/home/u", "/home/u/.local/share"},
        {nullptr, "/home/u", "/home/u/.local/share"},
        {nullptr, "", std::nullopt},
        {nullptr, "relative", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.value_or("nothing"));
        const auto got = resolve_base_dir(c.xdg, c.home);
        EXPECT_EQ(got.has_value(), c.expected.has_value());
        // The paths are compared only when both exist, so a wrong empty result is reported by the
        // check above and not dereferenced.
        if (got && c.expected) {
            EXPECT_EQ(*got, fs::path(*c.expected));
        }
    }
}

// The account database as another program reads it.
std::string getent_home(uid_t uid) {
    const std::string cmd = "getent passwd " + std::to_string(uid);
    std::FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    // name:password:uid:gid:gecos:home:shell
    std::vector<std::string> fields(1);
    // Splitting at each colon leaves the trailing newline in the shell field, so field 5, the
    // home, needs no trimming. With no output there is one empty field, and the size check returns
    // an empty string.
    for (const char c : out) {
        if (c == ':')
            fields.emplace_back();
        else
            fields.back().push_back(c);
    }
    return fields.size() >= 7 ? fields[5] : std::string();
}

TEST(FileUtilHomeDir, WithoutHomeTheAccountDatabaseNamesIt) {
    const std::string expected = getent_home(::getuid());
    ASSERT_FALSE(expected.empty()) << "this user has no account entry";
    // An absolute value is taken as it is, without asking whether the folder exists.
    EXPECT_EQ(resolve_home_dir("/elsewhere", ::getuid()), fs::path("/elsewhere"));
    EXPECT_EQ(resolve_home_dir(nullptr, ::getuid()), fs::path(expected));
    EXPECT_EQ(resolve_home_dir("", ::getuid()), fs::path(expected));
    EXPECT_EQ(resolve_home_dir("relative", ::getuid()), fs::path(expected));
    // A user the database does not know has no home.
    EXPECT_EQ(resolve_home_dir(nullptr, 3999999999u), fs::path());
    EXPECT_EQ(resolve_base_dir(nullptr, resolve_home_dir(nullptr, ::getuid())),
              fs::path(expected) / ".local" / "share");
}

mode_t mode_of(const fs::path& p) {
    // lstat does not follow a link, so a link in place of the folder shows up as a link. If the
    // call fails, the zeroed struct gives mode 0, which is no directory.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode;
}

TEST(FileUtilHomeDir, WithoutAnyHomeFilesGoToAPrivateTemporaryFolder) {
    testing::TempDir tmp("tmp");
    const fs::path own = tmp / ("wrenfold-" + std::to_string(::geteuid()));
    const auto first = private_temp_dir(tmp.path());
    EXPECT_EQ(first, own);
    EXPECT_TRUE(S_ISDIR(mode_of(own)));
    EXPECT_EQ(mode_of(own) & 0777, 0700u);
    // A second call must accept the folder the first one made and return the same path.
    EXPECT_EQ(private_temp_dir(tmp.path()), own);

    // A folder of that name that others can reach, a link, or another user's
    // folder is never used.
    const auto refused = [&](const char* what, const std::function<void()>& prepare) {
        SCOPED_TRACE(what);
        // Each case starts without the folder. When own is a link, remove_all removes the link and
        // leaves its target.
        fs::remove_all(own);
        prepare();
        const auto chosen = private_temp_dir(tmp.path());
        EXPECT_NE(chosen, own);
        EXPECT_EQ(chosen.parent_path(), tmp.path());
        EXPECT_TRUE(S_ISDIR(mode_of(chosen)));
        EXPECT_EQ(mode_of(chosen) & 0777, 0700u);
        EXPECT_TRUE(fs::is_empty(chosen));
        fs::remove_all(chosen);
    };
    refused("world-writable", [&] {
        fs::create_directory(own);
        fs::permissions(own, fs::perms::all);
    });
    // The target is a folder with mode 0700 that belongs to this user, so only the link itself can
    // be the reason for the refusal.
    refused("a link", [&] {
        fs::create_directory(tmp / "shared");
        fs::permissions(tmp / "shared", fs::perms::owner_all);
        fs::create_directory_symlink(tmp / "shared", own);
    });
    refused("a file", [&] { testing::write_file(own, "x"); });
    // Giving a folder to another user needs root, so this case runs only there.
    if (::geteuid() == 0)
        refused("another user's", [&] {
            fs::create_directory(own);
            fs::permissions(own, fs::perms::owner_all);
            ASSERT_EQ(::chown(own.c_str(), 4242, 4242), 0);
        });
}

TEST(FileUtil, FirstUseCreatesBothDirectoriesUnderTheDataDirectory) {
    // XDG_DATA_HOME has to be set for the test run, as the path is built straight from it.
    const fs::path data = std::getenv("XDG_DATA_HOME");
    EXPECT_EQ(FILE_UTIL->launcher_dir, data / ".wrenfold");
    EXPECT_EQ(FILE_UTIL->minecraft_dir, data / ".minecraft");
    EXPECT_TRUE(fs::is_directory(FILE_UTIL->launcher_dir));
    EXPECT_TRUE(fs::is_directory(FILE_UTIL->minecraft_dir));
    EXPECT_EQ(logs_dir(), data / "Wrenfold" / "logs");
    // Asking for the log folder only names it; nothing may have created it by this point.
    EXPECT_FALSE(fs::exists(logs_dir()));
}

}  // namespace
}  // namespace wrenfold::config::folders
