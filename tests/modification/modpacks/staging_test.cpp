/*
 * Covers the folders that hold a pack's archive before it is installed. The Staging tests put a
 * manifest and an archive under staging_root() and check when take_staged() hands them over; the
 * sweep tests set folder ages or move the clock and check which leftovers are deleted.
 * remove_stale_staging() and remove_stale_temp_dirs() take folder and clock as arguments, while
 * sweep_stale_staging() works on staging_root() itself. The last test checks that callers with the
 * same installation id share one mutex.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "modification/modpacks/staging.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/http/run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::modification::modpacks {
namespace {

namespace fs = std::filesystem;
using installation::model::LoaderType;

class Staging : public ::testing::Test {
  protected:
    void TearDown() override { (void)paths::remove_tree(staging_dir(id)); }

    // Writes the manifest text as given, bypassing write_staged(), so that damaged manifests can
    // be staged.
    void stage(const std::string& text, bool with_archive = true) {
        fs::create_directories(staging_dir(id));
        testing::write_file(staged_manifest(id), text);
        if (with_archive) testing::write_file(staging_dir(id) / "modpack.archive", "zip bytes");
    }

    // The process id keeps test processes running side by side out of each other's folder.
    std::string id = "Staged pack! " + std::to_string(::getpid());
};

TEST_F(Staging, TakesOnlyTheDescribedVersionWithItsArchive) {
    EXPECT_EQ(staging_dir(id).parent_path(), staging_root());
    EXPECT_EQ(staged_manifest(id), staging_dir(id) / "staged.json");
    // Ids that differ in one special character need separate folders, or one pack would overwrite
    // the other's files.
    EXPECT_NE(staging_dir("a!"), staging_dir("a?"));

    const ModpackMeta meta{"1.20.1", Modloader{LoaderType::Fabric, "0.15.7"}, "Ver1", "1.0"};
    fs::create_directories(staging_dir(id));
    write_staged(id, {meta, "modpack.archive"});
    EXPECT_EQ(testing::read_file(staged_manifest(id)),
              "{\n  \"meta\": {\n    \"mc_version\": \"1.20.1\",\n    \"modloader\": {\n      \"type\": \"Fabric\",\n"
              "      \"version\": \"0.15.7\"\n    },\n    \"version_id\": \"Ver1\",\n    \"version_number\": \"1.0\"\n"
              "  },\n  \"archive\": \"modpack.archive\"\n}");
    EXPECT_FALSE(take_staged(id, "Ver1")) << "no archive yet";
    testing::write_file(staging_dir(id) / "modpack.archive", "zip bytes");
    const auto taken = take_staged(id, "Ver1");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->first, meta);
    EXPECT_EQ(taken->second, staging_dir(id) / "modpack.archive");
    // Version ids are compared with case, so Ver1 does not answer to ver1.
    EXPECT_FALSE(take_staged(id, "ver1"));
    EXPECT_FALSE(take_staged(id, "Ver2"));
    EXPECT_TRUE(fs::exists(staging_dir(id) / "modpack.archive")) << "reading removes nothing";

    const std::string meta_text = R"({"mc_version":"1.20.1","modloader":null,"version_id":"Ver1"})";
    stage(R"({"meta":)" + meta_text + R"(,"archive":"modpack.archive"})");
    ASSERT_TRUE(take_staged(id, "Ver1"));
    EXPECT_EQ(take_staged(id, "Ver1")->first, (ModpackMeta{"1.20.1", std::nullopt, "Ver1", std::nullopt}));

    // Refused in turn: broken JSON, no archive key, a path that leaves the folder, and the
    // manifest named as its own archive. staged.json does exist, so existence alone is not enough.
    for (const std::string& bad : {std::string("{not json"), R"({"meta":)" + meta_text + "}",
                                  R"({"meta":)" + meta_text + R"(,"archive":"../modpack.archive"})",
                                  R"({"meta":)" + meta_text + R"(,"archive":"staged.json"})"}) {
        stage(bad);
        EXPECT_FALSE(take_staged(id, "Ver1")) << bad;
    }
    fs::remove(staged_manifest(id));
    EXPECT_FALSE(take_staged(id, "Ver1"));
}

// Sets access and modification time to t in whole seconds. A failed ASSERT ends this helper only,
// not the calling test.
void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
    const auto since = t.time_since_epoch();
    struct timespec times[2];
    times[0].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

TEST(StagingSweep, RemovesOnlyFoldersOlderThanADay) {
    testing::TempDir tmp{"staging-sweep"};
    const fs::path root = tmp / "staging";
    // A fixed clock makes the limit exact: at an age of 86400 seconds the folder stays, at 86401
    // it goes. The age of -3600 puts a folder an hour into the future, and it stays.
    const auto now = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(1'800'000'000)));
    for (const auto& [name, age] : std::vector<std::pair<std::string, long>>{
             {"exactly-a-day", 86400}, {"a-day-and-a-second", 86401}, {"future", -3600}, {"fresh", 10}, {"ancient", 9'000'000}}) {
        fs::create_directories(root / name);
        testing::write_file(root / name / "modpack.archive", "x");
        // Must come after the archive is written, because creating a file updates its folder's
        // modification time.
        set_mtime(root / name, now - std::chrono::seconds(age));
    }
    // As old as ancient, but a plain file; only folders are swept.
    testing::write_file(root / "old-file", "x");
    set_mtime(root / "old-file", now - std::chrono::seconds(9'000'000));

    testing::LogCapture logs;
    remove_stale_staging(root, now);
    EXPECT_TRUE(fs::exists(root / "exactly-a-day"));
    EXPECT_FALSE(fs::exists(root / "a-day-and-a-second"));
    EXPECT_TRUE(fs::exists(root / "future"));
    EXPECT_TRUE(fs::exists(root / "fresh"));
    EXPECT_FALSE(fs::exists(root / "ancient"));
    EXPECT_TRUE(fs::exists(root / "old-file"));
    EXPECT_TRUE(logs.matching("staging").empty());

    remove_stale_staging(tmp / "missing", now);
    EXPECT_TRUE(logs.records().empty() || logs.matching("staging").empty());
}

TEST(StagingSweep, RemovesOnlyOwnUnheldArchiveFoldersUnchangedForAnHour) {
    testing::TempDir tmp{"temp-sweep"};
    const fs::path root = tmp / "tmp";
    // Only the prefix wrenfold-modpack- with six more characters counts: abc123 and held12 fit,
    // toolong has seven and 12 has two. file12 and link12 also fit by name, so it is their type
    // that keeps them.
    for (const std::string name : {"wrenfold-modpack-abc123", "wrenfold-modpack-held12", "wrenfold-modpack-toolong",
                                   "wrenfold-modpack-12", "other-modpack-abc123"}) {
        fs::create_directories(root / name);
        testing::write_file(root / name / "modpack.archive", "x");
    }
    testing::write_file(root / "wrenfold-modpack-file12", "x");
    fs::create_directories(tmp / "elsewhere");
    testing::write_file(tmp / "elsewhere" / "keep.txt", "x");
    fs::create_directory_symlink(tmp / "elsewhere", root / "wrenfold-modpack-link12");
    // An installation still running holds its folder.
    const int held = ::open((root / "wrenfold-modpack-held12").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    const auto now = std::chrono::system_clock::now();
    // The folders keep their real times and the clock passed in is moved instead: now is under the
    // limit of an hour, two hours later is past it.
    remove_stale_temp_dirs(root, now);
    EXPECT_TRUE(fs::exists(root / "wrenfold-modpack-abc123")) << "changed just now";

    remove_stale_temp_dirs(root, now + std::chrono::hours(2));
    EXPECT_FALSE(fs::exists(root / "wrenfold-modpack-abc123"));
    for (const std::string name : {"wrenfold-modpack-held12", "wrenfold-modpack-toolong", "wrenfold-modpack-12",
                                   "other-modpack-abc123", "wrenfold-modpack-file12"})
        EXPECT_TRUE(fs::exists(root / name)) << name;
    // symlink_status() looks at the link itself; exists() on the path would follow it to
    // elsewhere.
    EXPECT_TRUE(fs::exists(fs::symlink_status(root / "wrenfold-modpack-link12")));
    EXPECT_TRUE(fs::exists(tmp / "elsewhere" / "keep.txt"));

    ::close(held);
    // Closing the descriptor released the lock, so the same call now removes the folder it kept
    // before.
    remove_stale_temp_dirs(root, now + std::chrono::hours(2));
    EXPECT_FALSE(fs::exists(root / "wrenfold-modpack-held12")) << "its installation has ended";
}

TEST(StagingSweep, TheStartUpTaskUsesTheLauncherFolder) {
    const fs::path old = staging_root() / ("sweep-" + std::to_string(::getpid()));
    fs::create_directories(old);
    // No clock can be passed to the task, so the age gets five seconds to spare beyond the first
    // second over the limit.
    set_mtime(old, std::chrono::system_clock::now() - std::chrono::seconds(86401 + 5));
    testing::http::run(sweep_stale_staging());
    EXPECT_FALSE(fs::exists(old));
}

TEST(UpdateLocks, OneMutexPerInstallation) {
    const auto a = testing::http::run(update_lock("inst-a"));
    const auto a2 = testing::http::run(update_lock("inst-a"));
    const auto b = testing::http::run(update_lock("inst-b"));
    EXPECT_EQ(a.get(), a2.get());
    EXPECT_NE(a.get(), b.get());
    // guard must stay alive while a2 is tried: both point to the same mutex, so a2 is refused,
    // while b has its own.
    auto guard = a->try_lock();
    EXPECT_TRUE(guard);
    EXPECT_FALSE(a2->try_lock());
    EXPECT_TRUE(b->try_lock());
}

}  // namespace
}  // namespace wrenfold::modification::modpacks
