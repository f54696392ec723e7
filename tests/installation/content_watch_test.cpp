#include <algorithm>
#include <chrono>
#include <mutex>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "installation/commands.hpp"
#include "installation/content_cache.hpp"
#include "installation/fixture.hpp"
#include "installation/mods.hpp"
#include "installation/resourcepacks.hpp"
#include "installation/shaders.hpp"
#include "platform/error.hpp"
#include "platform/watch/dir_watcher.hpp"

namespace wrenfold::installation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::write_file;

void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Temporary paths hold no quote of their own.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::size_t watchers_of(content_cache::WatcherRegistry& registry, const std::string& id) {
    std::lock_guard lock(registry.mutex);
    return registry.watchers.count(id);
}

class ContentWatch : public testing::InstallationTest {
  protected:
    void SetUp() override {
        InstallationTest::SetUp();
        inst = add_installation(Installation::make("W", "1.21"));
        mods = installs / inst.id / "mods";
        shaderpacks = installs / inst.id / "shaderpacks";
        fs::create_directories(mods);
        write_file(tmp / "source.jar", std::string(64 * 1024, 'j'));
    }
    void TearDown() override {
        content_cache::unwatch_content_dir(inst.id, content_cache::MODS_WATCHERS());
        content_cache::unwatch_content_dir(inst.id, content_cache::RESOURCEPACKS_WATCHERS());
        content_cache::unwatch_content_dir(inst.id, content_cache::SHADERS_WATCHERS());
        std::this_thread::sleep_for(700ms);  // let a scheduled notification end before the window goes
        InstallationTest::TearDown();
    }
    std::size_t count(const std::string& event) { return window->payloads(event).size(); }
    // Waits (generously) until `n` events of that name arrived.
    bool wait_count(const std::string& event, std::size_t n, std::chrono::milliseconds bound = 10s) {
        const auto until = Clock::now() + bound;
        while (count(event) < n) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // Long enough for any notification scheduled before it to arrive.
    void settle() { std::this_thread::sleep_for(1500ms); }

    Installation inst;
    fs::path mods, shaderpacks;
};

TEST_F(ContentWatch, ACopiedJarGivesOneEventAboutHalfASecondLater) {
    mods::watch_mods_dir(inst.id, {});
    const auto start = Clock::now();
    run("cp " + quoted(tmp / "source.jar") + " " + quoted(mods / "new.jar"));
    const auto copied = Clock::now();
    ASSERT_TRUE(wait_count("mods:changed", 1));
    const auto arrived = Clock::now();
    EXPECT_GE(arrived - start, 400ms);
    EXPECT_LE(arrived - copied, 1500ms);
    settle();
    EXPECT_EQ(window->payloads("mods:changed"), std::vector<std::string>{"\"" + inst.id + "\""});

    // A switch (two renames) through the launcher is one more.
    EXPECT_EQ(mods::toggle_mod(inst.id, "new.jar"), "new.jar.disabled");
    ASSERT_TRUE(wait_count("mods:changed", 2));
    settle();
    EXPECT_EQ(count("mods:changed"), 2u);
}

TEST_F(ContentWatch, OtherNamesAndSubfoldersSayNothing) {
    fs::create_directories(mods / "sub");
    mods::watch_mods_dir(inst.id, {});
    write_file(mods / ".mod_cache.json", "{}");
    write_file(mods / "readme.txt", "x");
    write_file(mods / "sub" / "inner.jar", "x");
    run("touch " + quoted(mods / "sub" / "inner.jar"));
    fs::create_directories(mods / "plain-folder");
    settle();
    EXPECT_EQ(count("mods:changed"), 0u);

    // A folder named like a jar counts.
    fs::create_directories(mods / "folder.jar");
    EXPECT_TRUE(wait_count("mods:changed", 1));
}

TEST_F(ContentWatch, BurstsMergeWithinHalfASecond) {
    mods::watch_mods_dir(inst.id, {});
    write_file(mods / "a.jar", "a");
    std::this_thread::sleep_for(100ms);
    run("mv " + quoted(mods / "a.jar") + " " + quoted(mods / "b.jar"));
    settle();
    EXPECT_EQ(count("mods:changed"), 1u);

    write_file(mods / "c.jar", "c");
    std::this_thread::sleep_for(700ms);
    fs::remove(mods / "c.jar");
    settle();
    EXPECT_EQ(count("mods:changed"), 3u);
}

TEST_F(ContentWatch, ShaderFolderWatchesZipsAndIsCreatedWhenMissing) {
    fs::remove_all(shaderpacks);  // the new installation has one
    shaders::watch_shaders_dir(inst.id, {});
    EXPECT_TRUE(fs::is_directory(shaderpacks));
    write_file(shaderpacks / "iris.jar", "x");
    settle();
    EXPECT_EQ(count("shaders:changed"), 0u);
    run("cp " + quoted(tmp / "source.jar") + " " + quoted(shaderpacks / "BSL.zip"));
    EXPECT_TRUE(wait_count("shaders:changed", 1));
    EXPECT_EQ(count("mods:changed"), 0u);

    resourcepacks::watch_resourcepacks_dir(inst.id, {});
    write_file(installs / inst.id / "resourcepacks" / "pack.zip.disabled", "x");
    EXPECT_TRUE(wait_count("resourcepacks:changed", 1));
}

TEST_F(ContentWatch, WatchingTwiceKeepsOneWatcherAndUnwatchingStopsIt) {
    mods::watch_mods_dir(inst.id, {});
    mods::watch_mods_dir(inst.id, {});
    EXPECT_EQ(watchers_of(content_cache::MODS_WATCHERS(), inst.id), 1u);
    write_file(mods / "a.jar", "a");
    ASSERT_TRUE(wait_count("mods:changed", 1));
    settle();
    EXPECT_EQ(count("mods:changed"), 1u);

    content_cache::unwatch_content_dir(inst.id, content_cache::MODS_WATCHERS());
    content_cache::unwatch_content_dir(inst.id, content_cache::MODS_WATCHERS());  // not watched: nothing
    EXPECT_EQ(watchers_of(content_cache::MODS_WATCHERS(), inst.id), 0u);
    write_file(mods / "b.jar", "b");
    settle();
    EXPECT_EQ(count("mods:changed"), 1u);

    try {
        mods::watch_mods_dir("ghost", {});
        ADD_FAILURE() << "watched an unknown installation";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Installation not found");
    }
    // A file where the folder should be: the folder cannot be made, nothing is watched.
    fs::remove_all(mods);
    write_file(mods, "not a folder");
    EXPECT_THROW(mods::watch_mods_dir(inst.id, {}), Error);
    EXPECT_EQ(watchers_of(content_cache::MODS_WATCHERS(), inst.id), 0u);
}

TEST(DirWatcher, ReportsKindsOfDirectEntriesOnlyAndStopsWhenDropped) {
    testing::TempDir dir("dir-watcher");
    fs::create_directories(dir / "sub");
    std::mutex mutex;
    std::vector<std::pair<watch::EventKind, std::string>> seen;
    auto watcher = watch::DirWatcher::create([&](const watch::DirEvent& e) {
        std::lock_guard lock(mutex);
        for (const auto& p : e.paths) seen.emplace_back(e.kind, p.filename().string());
    });
    watcher->watch(dir.path());
    write_file(dir / "sub" / "deep.txt", "x");
    write_file(dir / "a.txt", "x");  // create, modify (open and close do not count)
    fs::rename(dir / "a.txt", dir / "b.txt");
    fs::remove(dir / "b.txt");
    const auto has = [&](watch::EventKind k, const std::string& name) {
        std::lock_guard lock(mutex);
        return std::find(seen.begin(), seen.end(), std::pair{k, name}) != seen.end();
    };
    for (int i = 0; i < 500 && !has(watch::EventKind::Remove, "b.txt"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(has(watch::EventKind::Create, "a.txt"));
    EXPECT_TRUE(has(watch::EventKind::Modify, "a.txt"));
    EXPECT_TRUE(has(watch::EventKind::Rename, "a.txt"));
    EXPECT_TRUE(has(watch::EventKind::Rename, "b.txt"));
    EXPECT_TRUE(has(watch::EventKind::Remove, "b.txt"));
    {
        std::lock_guard lock(mutex);
        for (const auto& [k, name] : seen) EXPECT_NE(name, "deep.txt");
    }
    watcher.reset();  // joins its thread
    std::size_t before;
    {
        std::lock_guard lock(mutex);
        before = seen.size();
    }
    write_file(dir / "c.txt", "x");
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.size(), before);
    EXPECT_THROW(watch::DirWatcher::create([](const watch::DirEvent&) {})->watch(dir / "missing"), Error);
}

}  // namespace
}  // namespace wrenfold::installation
