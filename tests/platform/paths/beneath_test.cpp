#include "platform/paths/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace wrenfold::paths {
namespace {

namespace fs = std::filesystem;

// The device and inode of what `fd` or `path` is.
std::pair<dev_t, ino_t> identity(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return {st.st_dev, st.st_ino};
}
std::pair<dev_t, ino_t> identity(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_dev, st.st_ino};
}

// Every folder below a root, reached with openat2 where the kernel has it
// and by the walk older kernels get: the same answers either way, and
// nothing made or opened where a link leads.
TEST(FoldersBeneath, AreReachedWithoutFollowingALinkOnTheWay) {
    struct Case {
        const char* what;
        const char* relative;
        bool create;
        // The folder opened below the root, or the errors refused with.
        std::optional<std::string> opened;
        std::vector<int> refused = {};
    };
    const std::vector<Case> cases = {
        {"the root itself", "", false, ""},
        {"a folder there", "mods", false, "mods"},
        {"a folder two down", "config/deep", false, "config/deep"},
        {"a missing folder, made", "config/new/er", true, "config/new/er"},
        {"a missing folder, not made", "config/none", false, std::nullopt, {ENOENT}},
        {"a link as the last step", "linked", false, std::nullopt, {ELOOP, ENOTDIR}},
        {"a link on the way", "linked/sub", false, std::nullopt, {ELOOP, ENOTDIR}},
        {"a link on the way, made below it", "config/link/made", true, std::nullopt, {ELOOP, ENOTDIR}},
        {"a way up and out", "../outside", false, std::nullopt, {EXDEV}},
        {"a way up and back in", "config/../mods", false, "mods"},
        {"an absolute path", "/tmp", false, std::nullopt, {EXDEV}},
        {"a file on the way", "file/sub", false, std::nullopt, {ENOTDIR}},
    };
    for (const bool walk : {false, true}) {
        testing::TempDir dir("beneath");
        const fs::path root = dir / "game";
        const fs::path outside = dir / "outside";
        fs::create_directories(root / "mods");
        fs::create_directories(root / "config" / "deep");
        fs::create_directories(outside / "sub");
        fs::create_directory_symlink(outside, root / "linked");
        fs::create_directory_symlink(outside, root / "config" / "link");
        testing::write_file(root / "file", "a file");
        std::optional<WalkWithoutOpenat2> without;
        if (walk) without.emplace();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (walk ? " (walked)" : " (openat2)"));
            const int fd = open_folder_beneath(root, c.relative, c.create);
            if (c.opened) {
                ASSERT_GE(fd, 0) << std::strerror(-fd);
                EXPECT_EQ(identity(fd), identity(root / *c.opened));
                ::close(fd);
            } else {
                EXPECT_LT(fd, 0);
                if (fd >= 0) ::close(fd);
                EXPECT_NE(std::find(c.refused.begin(), c.refused.end(), -fd), c.refused.end())
                    << std::strerror(-fd);
            }
        }
        // A folder given as a path below the root: reached the same way, and none outside it.
        for (const auto& [folder, opened] : std::vector<std::pair<fs::path, bool>>{
                 {root, true}, {root / "config" / "deep", true}, {root / "config" / ".." / "mods", true},
                 {outside, false}, {root / ".." / "outside", false}, {root / "linked", false}}) {
            const int fd = open_folder_below(root, folder, false);
            EXPECT_EQ(fd >= 0, opened) << folder;
            if (fd >= 0) ::close(fd);
            // Held for many files: the same answer each time, each a descriptor
            // of its own, also for a way that shares another's root.
            const FolderBelow held(root, folder);
            const FolderBelow sibling(held, folder);
            for (const FolderBelow* way : {&held, &sibling}) {
                const int again = way->open(false);
                EXPECT_EQ(again >= 0, opened) << folder;
                if (again < 0) continue;
                EXPECT_EQ(identity(again), identity(folder.lexically_normal()));
                ::close(again);
            }
        }
        // A folder swapped for a link after its way was worked out is refused
        // on the next file, and a missing one below it is not made there.
        {
            const FolderBelow held(root, root / "config" / "deep" / "made");
            const int fd = held.open(true);
            ASSERT_GE(fd, 0) << std::strerror(-fd);
            ::close(fd);
            fs::rename(root / "config" / "deep", dir / "deep-moved");
            fs::create_directory_symlink(outside, root / "config" / "deep");
            const int refused = held.open(true);
            EXPECT_TRUE(refused == -ELOOP || refused == -ENOTDIR) << std::strerror(-refused);
            if (refused >= 0) ::close(refused);
            fs::remove(root / "config" / "deep");
            fs::rename(dir / "deep-moved", root / "config" / "deep");
        }
        if (walk) {
            EXPECT_FALSE(resolves_with_openat2());
        }
        std::vector<std::string> there;
        for (const auto& e : fs::recursive_directory_iterator(outside))
            there.push_back(e.path().lexically_relative(outside).string());
        EXPECT_EQ(there, std::vector<std::string>{"sub"}) << "nothing is made where a link leads";
    }
}

}  // namespace
}  // namespace wrenfold::paths
