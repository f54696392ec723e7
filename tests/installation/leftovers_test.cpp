#include "installation/leftovers.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "config/folders.hpp"
#include "installation/commands.hpp"
#include "installation/fixture.hpp"
#include "platform/download/part_file.hpp"
#include "support/eventually.hpp"
#include "support/record_holder.hpp"

namespace wrenfold::installation {
namespace {

namespace fs = std::filesystem;
using wrenfold::testing::write_file;

class Leftovers : public wrenfold::testing::InstallationTest {};

// A kill during a mod's download leaves its part file in the content folder;
// the next start after an unclean end takes it, and only it: a player's file
// of the same shape whose name carries no identity of an unclean run stays.
TEST_F(Leftovers, AnUncleanStartRemovesTheContentDownloadsAKillLeft) {
    const std::string id = add_installation(model::Installation::make("Fold", "1.21")).id;
    const fs::path game = get_installation(id)->game_directory_path();
    const std::string run = "00001234cafef00d";
    const fs::path killed[] = {game / "mods" / (".a.jar.part-" + run + "0"),
                               game / "resourcepacks" / (".p.zip.part-" + run + "1a"),
                               game / "shaderpacks" / "nested" / (".s.zip.part-" + run + "2")};
    const fs::path kept[] = {game / "mods" / "a.jar", game / "mods" / ".notes.part-mine",
                             game / "mods" / ".b.jar.part-0123456789ab",
                             game / "resourcepacks" / ".q.zip.part-00001234cafef00e0",
                             game / "saves" / (".w.part-" + run + "3")};
    for (const auto& f : killed) write_file(f, "cut short");
    for (const auto& f : kept) write_file(f, "the player's");
    const auto later = std::chrono::system_clock::now() + std::chrono::minutes(1);

    // After a clean end the game folders are not walked.
    remove_leftovers(later, EarlierRuns{});
    for (const auto& f : killed) EXPECT_TRUE(fs::exists(f)) << f;

    remove_leftovers(later, EarlierRuns({run}, {}));
    for (const auto& f : killed) EXPECT_FALSE(fs::exists(f)) << f;
    for (const auto& f : kept) EXPECT_EQ(wrenfold::testing::read_file(f), "the player's") << f;
}

// The launcher's temporary folder holds its own folders and whatever else
// someone put there: only the folders of a run that did not end cleanly go,
// never one of the same shape that no such run made.
TEST_F(Leftovers, OnlyTheTemporaryFoldersOfAnUncleanRunGo) {
    const fs::path tmp = config::folders::temp_dir();
    const fs::path own = create_own_temp_dir((fs::create_directories(tmp), tmp));
    write_file(own / "pack" / "a.txt", "extracted");
    const std::string run = download::part_file_identity();
    const std::string other = run == "00001234cafef00d" ? "00001234cafef00e" : "00001234cafef00d";
    const fs::path kept[] = {tmp / "mine",
                             tmp / "import-",
                             tmp / "import-Player",
                             tmp / "import-abcdef",
                             tmp / ("import-" + other + "-abcdef"),
                             tmp / ("import-" + run + "-abc"),
                             tmp / ("import-" + run + "-abc.ef"),
                             tmp / ("import-" + run + "abcdef7")};
    for (const auto& d : kept) write_file(d / "notes.txt", "the player's");
    const auto later = std::chrono::system_clock::now() + std::chrono::minutes(1);

    // After a clean end nothing there goes.
    EXPECT_EQ(remove_abandoned_temp_dirs(tmp, later, {}), 0u);
    remove_leftovers(later, EarlierRuns{});
    EXPECT_TRUE(fs::exists(own));

    const std::vector<std::string> unclean{run};
    EXPECT_EQ(remove_abandoned_temp_dirs(tmp, later, unclean), 1u);
    EXPECT_FALSE(fs::exists(own));
    for (const auto& d : kept) EXPECT_EQ(wrenfold::testing::read_file(d / "notes.txt"), "the player's") << d;
}

// Where the file system takes no launcher lock, a second launcher starts
// while the first runs: the first's mark is no unclean run's, and neither it
// nor the part files of its downloads go, until its process is gone.
TEST_F(Leftovers, ARunningLaunchersMarkAndDownloadsStayUntilItsProcessIsGone) {
    const std::string id = add_installation(model::Installation::make("Fold", "1.21")).id;
    const fs::path game = get_installation(id)->game_directory_path();
    const std::string run = "0000beefcafef00d";
    const fs::path part = game / "mods" / (".a.jar.part-" + run + "0");
    write_file(part, "still downloading");
    const fs::path records = config::folders::operations_dir();
    fs::create_directories(records);
    wrenfold::testing::TempDir scratch("other-launcher");
    wrenfold::testing::RecordHolder other(records, "run", R"({"identity":")" + run + R"("})", scratch.path());
    ASSERT_GT(other.pid(), 0);
    fs::path mark;
    ASSERT_TRUE(wrenfold::testing::eventually([&] {
        for (const auto& e : fs::directory_iterator(records))
            if (e.path().filename().string().starts_with("run-") && e.path().extension() == ".json" &&
                wrenfold::testing::read_file(e.path()).find(run) != std::string::npos)
                mark = e.path();
        return !mark.empty();
    }));
    const auto later = std::chrono::system_clock::now() + std::chrono::minutes(1);
    const auto of_other = [&](const EarlierRuns& earlier) {
        return std::count(earlier.identities().begin(), earlier.identities().end(), run);
    };

    const EarlierRuns while_running = begin_run();
    EXPECT_EQ(of_other(while_running), 0);
    remove_leftovers(later, while_running);
    EXPECT_TRUE(fs::exists(part));
    EXPECT_TRUE(fs::exists(mark));

    other.kill();
    other.reap();
    const EarlierRuns once_gone = begin_run();
    EXPECT_EQ(of_other(once_gone), 1);
    remove_leftovers(later, once_gone);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(mark));
}

// Whether a run mark holding `identity` is among the operations' records.
bool marked_as(const std::string& identity) {
    std::error_code ec;
    for (fs::directory_iterator it(config::folders::operations_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("run-") && name.ends_with(".json") &&
            wrenfold::testing::read_file(it->path()).find(identity) != std::string::npos)
            return true;
    }
    return false;
}

bool empty_or_missing(const fs::path& folder) {
    std::error_code ec;
    return !fs::exists(folder, ec) || fs::is_empty(folder, ec);
}

// The start does not wait for the run's mark to reach the disk, and nothing
// the mark guards is made before it has: each change stops until the writer
// the test holds is let go, and finds the mark in place when it is made.
TEST_F(Leftovers, WhatTheRunsMarkGuardsWaitsForItButTheStartDoesNot) {
    struct Case {
        const char* name;
        fs::path folder;                   // where the change lands
        // Makes the change in the folder and gives what it made, while it stands, to `made`.
        std::function<void(const fs::path&, const std::function<void(const fs::path&)>& made)> make;
    };
    const fs::path root = tmp / "guarded";
    const Case cases[] = {
        {"a download's part file", root / "mods",
         [](const fs::path& folder, const auto& made) {
             const download::PartFile part(folder / "a.jar");
             made(part.path());
         }},
        {"a temporary folder of the run's own", root / "tmp",
         [](const fs::path& folder, const auto& made) {
             made(create_own_temp_dir((fs::create_directories(folder), folder)));
         }},
    };
    const std::string identity = download::part_file_identity();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex m;
        std::condition_variable let_go;
        bool released = false;
        std::atomic<bool> written_here{false}, writing{false};
        std::atomic<int> waiting{0};
        const auto test_thread = std::this_thread::get_id();
        RunMarkWatch watch(
            [&] {
                if (std::this_thread::get_id() == test_thread) {
                    written_here = true;  // the start itself would wait for the disk
                    return;
                }
                writing = true;
                std::unique_lock lock(m);
                let_go.wait(lock, [&] { return released; });
            },
            [&] { ++waiting; });
        const auto release = [&] {
            {
                std::lock_guard lock(m);
                released = true;
            }
            let_go.notify_all();
        };

        (void)begin_run();
        EXPECT_FALSE(written_here.load());
        ASSERT_TRUE(wrenfold::testing::eventually([&] { return writing.load() || written_here.load(); }));
        std::atomic<bool> mark_when_made{false}, on_disk{false}, made{false};
        std::thread change([&] {
            c.make(c.folder, [&](const fs::path& path) {
                on_disk = fs::exists(path);
                mark_when_made = marked_as(identity);
            });
            made = true;
        });
        ASSERT_TRUE(wrenfold::testing::eventually([&] { return waiting.load() > 0 || made.load(); }));
        EXPECT_FALSE(made.load());
        EXPECT_TRUE(empty_or_missing(c.folder));
        EXPECT_FALSE(marked_as(identity));
        release();
        change.join();
        EXPECT_TRUE(on_disk.load());
        EXPECT_TRUE(mark_when_made.load());

        mark_clean_end();
        EXPECT_FALSE(marked_as(identity));
    }
}

}  // namespace
}  // namespace wrenfold::installation
