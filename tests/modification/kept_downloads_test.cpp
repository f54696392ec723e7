#include "modification/kept_downloads.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace wrenfold::modification::content::kept {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A file of `bytes` that holds no disk: the bound counts what a file says it holds.
void sparse(const fs::path& path, std::uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    ::close(fd);
}

std::uint64_t bytes_held_alone(const fs::path& folder) {
    std::uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
            total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

std::string key(char c, std::size_t digits = 40) {
    return std::string(digits, c);
}

// What the sweep takes: only the names kept files and their copies get, once
// old (a copy also once no writer holds it); a player's file, a folder or a
// link stays whatever its age or name.
TEST(KeptDownloads, TheSweepTakesOnlyItsOwnNamesOnceOld) {
    testing::TempDir tmp("kept-sweep");
    const fs::path folder = tmp / "kept";
    fs::create_directories(folder);
    const fs::path elsewhere = tmp / "installation";
    fs::create_directories(elsewhere);
    enum class Kind { File, LinkedFile, Folder, Symlink, HeldCopy };
    struct Case {
        const char* what;
        std::string name;
        Kind kind;
        bool gone_when_old;
    };
    const std::vector<Case> cases{
        {"a kept SHA-1", key('a'), Kind::File, true},
        {"a kept SHA-512", key('b', 128), Kind::File, true},
        {"a kept file an installation still holds", key('c'), Kind::LinkedFile, true},
        {"a copy cut short", ".copy-Ab12Cd", Kind::File, true},
        {"a copy being written", ".copy-Ef34Gh", Kind::HeldCopy, false},
        {"a player's note", "notes.txt", Kind::File, false},
        {"an upper-case digest", key('D'), Kind::File, false},
        {"a digest too short", key('e', 39), Kind::File, false},
        {"a folder of a digest's name", key('f'), Kind::Folder, false},
        {"a link of a digest's name", key('9'), Kind::Symlink, false},
    };
    std::vector<int> held;
    for (const Case& c : cases) {
        const fs::path path = folder / c.name;
        switch (c.kind) {
            case Kind::File:
                testing::write_file(path, "bytes");
                break;
            case Kind::LinkedFile:
                testing::write_file(elsewhere / "c.jar", "bytes");
                fs::create_hard_link(elsewhere / "c.jar", path);
                break;
            case Kind::Folder:
                testing::write_file(path / "inside", "bytes");
                break;
            case Kind::Symlink:
                testing::write_file(elsewhere / "target", "bytes");
                fs::create_symlink(elsewhere / "target", path);
                break;
            case Kind::HeldCopy: {
                testing::write_file(path, "bytes");
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::flock(fd, LOCK_EX), 0);
                held.push_back(fd);
                break;
            }
        }
    }
    // Nothing is old yet, and a copy this run made a moment ago may not be locked yet.
    sweep(folder);
    for (const Case& c : cases)
        EXPECT_TRUE(fs::exists(fs::symlink_status(folder / c.name))) << c.what << ", fresh";

    sweep(folder, std::chrono::system_clock::now() + kMaxAge + 1h);
    for (const Case& c : cases)
        EXPECT_EQ(!fs::exists(fs::symlink_status(folder / c.name)), c.gone_when_old) << c.what;
    EXPECT_EQ(testing::read_file(elsewhere / "c.jar"), "bytes");
    EXPECT_EQ(testing::read_file(elsewhere / "target"), "bytes");
    for (const int fd : held) ::close(fd);
}

// Files only the kept folder holds (their installation gone) take at most
// kMaxBytes, the oldest going first; one an installation still links costs
// nothing and stays.
TEST(KeptDownloads, FilesHeldOnlyHereStayWithinTheirBound) {
    testing::TempDir tmp("kept-bound");
    const fs::path folder = tmp / "kept";
    fs::create_directories(folder);
    for (const char c : {'1', '2', '3'}) sparse(folder / key(c), kGiB);
    sparse(tmp / "installed.jar", kGiB);
    fs::create_hard_link(tmp / "installed.jar", folder / key('4'));

    sweep(folder);
    EXPECT_LE(bytes_held_alone(folder), kMaxBytes);
    int left = 0;
    for (const char c : {'1', '2', '3'}) left += fs::exists(folder / key(c)) ? 1 : 0;
    EXPECT_EQ(left, 2);
    EXPECT_TRUE(fs::exists(folder / key('4')));
}

// The header's promise: the folder is swept at a keep or a take, not only
// when a batch starts.
TEST(KeptDownloads, AKeepOrATakeSweepsTheFolder) {
    testing::TempDir tmp("kept-due");
    testing::write_file(tmp / "placed.jar", "placed");
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases{
        {"keep", [&](const fs::path& folder) { (void)keep(folder, tmp / "placed.jar", key('7')); }},
        {"take",
         [&](const fs::path& folder) { (void)take(folder, key('8'), 0, tmp / "taken.jar", std::nullopt); }},
    };
    for (const auto& [what, call] : cases) {
        const fs::path folder = tmp / what;
        fs::create_directories(folder);
        for (const char c : {'1', '2', '3'}) sparse(folder / key(c), kGiB);
        call(folder);
        EXPECT_LE(bytes_held_alone(folder), kMaxBytes) << what;
    }
}

}  // namespace
}  // namespace wrenfold::modification::content::kept
