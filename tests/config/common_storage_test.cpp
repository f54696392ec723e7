/*
 * Checks the storage walks, the free-space query and the ipc commands built on them against real
 * files and links. The walk tests each work in their own temporary folder. The command tests write
 * under the game folder that COMMON_CONFIG names, and their exact totals need a versions folder
 * that holds nothing else. The first of them ends with that folder cleared, and the second fills
 * it again. Both compare the numbers in the JSON answers with byte counts chosen while the files
 * are written.
 */
#include "config/common_storage.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/common_config.hpp"
#include "game/launch_state.hpp"
#include "ipc/invoke.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::config::common_storage {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The tree mixes a nested file, a dot file, a link to a file, a link to a folder and a link back
// to the tree itself, so one fixture shows how the walk treats each of them.
TEST(StorageWalk, SizesListsAndRemoval) {
    testing::TempDir d;
    write_file(d / "a/one.bin", std::string(100, 'x'));
    write_file(d / "a/sub/two.bin", std::string(50, 'x'));
    write_file(d / "a/.hidden", std::string(7, 'x'));
    write_file(d / "outside/big.jar", std::string(10000, 'x'));
    fs::create_symlink(d / "outside/big.jar", d / "a/link.jar");
    fs::create_directory_symlink(d / "outside", d / "a/linked_dir");
    fs::create_directory_symlink(d / "a", d / "a/loop");

    // A symbolic link's own size is the length of the target path stored in it. The total is thus
    // 100 + 50 + 7 = 157 for the plain files, link_size for link.jar, which counts as a link and
    // not as its 10000 bytes, and 10000 for the same jar reached through linked_dir.
    const std::uint64_t link_size = (d / "outside/big.jar").native().size();
    // Followed links count their content; a link back to a folder on the walk's path counts nothing.
    EXPECT_EQ(dir_size(d / "a"), 157 + link_size + 10000);
    EXPECT_EQ(dir_size(d / "missing"), 0u);

    // The listing leaves out .hidden and the folders, linked ones included, and does not descend
    // into sub. Directory order is not fixed, so the result is sorted before it is checked by
    // index.
    auto files = list_files(d / "a");
    std::sort(files.begin(), files.end(), [](auto& x, auto& y) { return x.name < y.name; });
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "link.jar");
    EXPECT_EQ(files[0].bytes, link_size);
    EXPECT_EQ(files[1].name, "one.bin");
    EXPECT_EQ(files[1].bytes, 100u);
    EXPECT_TRUE(list_files(d / "missing").empty());

    // The folder itself must stay while its content goes. The links inside must be removed as
    // links, since following linked_dir would delete the big jar outside.
    remove_dir_contents(d / "a");
    EXPECT_TRUE(fs::is_directory(d / "a"));
    EXPECT_TRUE(fs::is_empty(d / "a"));
    // Nothing behind a link was touched.
    EXPECT_EQ(fs::file_size(d / "outside/big.jar"), 10000u);
}

TEST(StorageWalk, AvailableSpaceOfTheHoldingFileSystem) {
    EXPECT_GT(available_space(fs::temp_directory_path()), 0u);
    // A path that is not absolute gives 0 and is not resolved against the working directory.
    EXPECT_EQ(available_space("relative/path"), 0u);
    // A folder not made yet is asked at its nearest ancestor.
    EXPECT_GT(available_space(fs::temp_directory_path() / "not" / "made" / "yet"), 0u);
}

// In a chroot the mount table lists no mount that holds the root (here: no
// /proc at all), and the free space is still the file system's.
TEST(StorageWalk, AvailableSpaceInAChrootWhoseMountTableShowsNoRoot) {
    testing::TempDir root("chroot");
    fs::create_directories(root / "games");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // chroot changes the whole process and cannot simply be undone, so a child does it and sends
    // its number back through the pipe. It needs the privilege to call chroot; if that is refused,
    // bytes stays 0 and the last check fails.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::uint64_t bytes = 0;
        if (chroot(root.path().c_str()) == 0 && chdir("/") == 0) bytes = available_space("/games");
        const bool sent = write(out[1], &bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
        // _exit ends the child without running the exit handlers and buffered output it inherited
        // from the test program.
        _exit(sent ? 0 : 1);
    }
    // The parent has to drop its write end first. Otherwise a child that died without writing
    // would leave the read below waiting for ever instead of seeing the end of the pipe.
    close(out[1]);
    std::uint64_t bytes = 0;
    const bool read_all = read(out[0], &bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(read_all);
    EXPECT_GT(bytes, 0u);
}

TEST(StorageCommands, ReportAndClearWithoutInstallations) {
    const fs::path game = common_config::COMMON_CONFIG->lock()->get_minecraft_dir();
    write_file(game / "versions/1.20/1.20.jar", std::string(300, 'x'));
    write_file(game / "assets/objects/ab/abc", std::string(20, 'x'));

    const auto info = ipc::invoke("get_storage_info");
    ASSERT_TRUE(info.ok()) << info.json;
    const auto report = json::from_text<json::Value>(info.json);
    EXPECT_EQ(report.find("installations")->items().size(), 0u);
    EXPECT_EQ(report.find("versions_bytes")->number_text(), "300");
    EXPECT_EQ(report.find("logs_bytes")->number_text(), "0");
    // Comparing the raw start of the text also fixes the order of the fields and shows the 20
    // bytes of the one asset.
    EXPECT_TRUE(
        ipc::invoke("get_cache_info").json.starts_with(R"({"versions_bytes":300,"assets_bytes":20,)"));

    // The string "true" is no boolean. The whole call has to fail before anything is deleted, so
    // the jar survives although versions is set.
    const auto refused = ipc::invoke(
        "clear_cache", R"({"options":{"versions":true,"assets":true,"libraries":false,"logs":"true"}})");
    EXPECT_EQ(refused.kind, ipc::Answer::Kind::Error);
    EXPECT_NE(refused.error_text().find("`logs`"), std::string::npos) << refused.json;
    EXPECT_TRUE(fs::exists(game / "versions/1.20/1.20.jar"));

    // A running game keeps its files.
    const std::string options = R"({"options":{"versions":true,"assets":false,"libraries":false,"logs":false}})";
    // The state is shared by the process, so it is taken back right after the call. Left in place,
    // it would make the clear further down fail as busy too.
    game::set_game_state("Running", game::GameState::Running);
    const auto busy = ipc::invoke("clear_cache", options);
    game::set_game_state("Running", std::nullopt);
    EXPECT_EQ(busy.error_text(), "The cache cannot be cleared while a download, an import or a game is running");
    EXPECT_TRUE(fs::exists(game / "versions/1.20/1.20.jar"));

    // The capture has to exist before the call whose log line it counts.
    testing::LogCapture logs;
    const auto cleared = ipc::invoke(
        "clear_cache", R"({"options":{"versions":true,"assets":false,"libraries":false,"logs":true}})");
    EXPECT_EQ(cleared.json, "null");
    EXPECT_TRUE(fs::is_empty(game / "versions"));
    EXPECT_TRUE(fs::exists(game / "assets/objects/ab/abc"));
    // Logs were asked for, but no installations config is set up here. The command skips that part
    // with one log line and still clears versions and answers null.
    EXPECT_EQ(logs.matching("clear_cache: installations config not initialized; skipping log cleanup").size(),
              1u);
}

TEST(StorageCommands, LinksBackUpTheWalksOwnPathAreNotWalkedAgain) {
    const fs::path game = common_config::COMMON_CONFIG->lock()->get_minecraft_dir();
    const fs::path versions = game / "versions";
    write_file(versions / "1.20/1.20.jar", std::string(300, 'x'));
    // Each of these doubled the walk at every step, until the system stopped
    // resolving after 40 links: the report never came.
    fs::create_directory_symlink(".", versions / "a");
    fs::create_directory_symlink(".", versions / "b");
    fs::create_directory_symlink("..", versions / "1.20/up");
    // A link to a folder beside the path is followed and counted as usual.
    fs::create_directory_symlink("1.20", versions / "copy");

    // The jar counts once in 1.20 and once through copy, 300 + 300 = 600. The links a, b and up
    // lead to versions itself, also when up is met through copy, and add nothing.
    EXPECT_EQ(dir_size(versions), 600u);
    const auto info = ipc::invoke("get_cache_info");
    ASSERT_TRUE(info.ok()) << info.json;
    EXPECT_EQ(json::from_text<json::Value>(info.json).find("versions_bytes")->number_text(), "600");
    const auto report = ipc::invoke("get_storage_info");
    ASSERT_TRUE(report.ok()) << report.json;
    EXPECT_EQ(json::from_text<json::Value>(report.json).find("versions_bytes")->number_text(), "600");
}

}  // namespace
}  // namespace wrenfold::config::common_storage
