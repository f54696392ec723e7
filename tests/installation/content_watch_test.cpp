#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "installation/commands.hpp"
#include "installation/content_cache.hpp"
#include "installation/fixture.hpp"
#include "installation/mods.hpp"
#include "installation/resourcepacks.hpp"
#include "installation/shaders.hpp"
#include "platform/error.hpp"
#include "platform/watch/dir_watcher.hpp"
#include "support/eventually.hpp"

namespace wrenfold::installation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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

// Records what the watchers make of each change and holds every
// notification until the test lets it go.
class HeldNotifications final : public content_cache::WatchProbe {
  public:
    void changed(const watch::DirEvent& change, bool starts_burst) override {
        std::lock_guard lock(mutex_);
        for (const auto& p : change.paths) names_.push_back(p.filename().string());
        if (starts_burst) ++bursts_;
    }
    void wait(std::chrono::milliseconds delay) override {
        std::unique_lock lock(mutex_);
        delays_.push_back(delay);
        ++held_;
        woken_.wait(lock, [&] { return released_ > 0; });
        --released_;
        --held_;
    }

    // Lets `n` held or coming notifications go.
    void release(std::size_t n = 1) {
        std::lock_guard lock(mutex_);
        released_ += n;
        woken_.notify_all();
    }
    std::size_t held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }
    std::size_t bursts() const {
        std::lock_guard lock(mutex_);
        return bursts_;
    }
    // How many changes to `name` (a name that counts) the watchers saw.
    std::size_t seen(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(names_.begin(), names_.end(), name));
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }
    std::vector<std::chrono::milliseconds> delays() const {
        std::lock_guard lock(mutex_);
        return delays_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable woken_;
    std::vector<std::string> names_;
    std::vector<std::chrono::milliseconds> delays_;
    std::size_t bursts_ = 0, held_ = 0, released_ = 0;
};

class ContentWatch : public testing::InstallationTest {
  protected:
    void SetUp() override {
        InstallationTest::SetUp();
        content_cache::replace_watch_probe(probe);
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
        // Every burst's notification goes out before the window goes.
        probe->release(1000);
        EXPECT_TRUE(wrenfold::testing::eventually([&] {
            return count("mods:changed") + count("resourcepacks:changed") + count("shaders:changed") == probe->bursts();
        }));
        content_cache::replace_watch_probe(nullptr);
        InstallationTest::TearDown();
    }
    std::size_t count(const std::string& event) { return window->payloads(event).size(); }
    // Waits until `n` events of that name arrived.
    bool wait_count(const std::string& event, std::size_t n) {
        return wrenfold::testing::eventually([&] { return count(event) >= n; });
    }
    // Waits until `n` notifications are held.
    bool held(std::size_t n) {
        return wrenfold::testing::eventually([&] { return probe->held() == n; });
    }
    // While a burst is held: a change to a name that counts in `folder`,
    // seen once every change made before it has been, as the watcher takes
    // them in order. A new folder is one change, where a written file is
    // several.
    bool caught_up(const fs::path& folder, const std::string& suffix = ".jar") {
        const std::string name = "caught-up-" + std::to_string(++markers) + suffix;
        fs::create_directory(folder / name);
        return wrenfold::testing::eventually([&] { return probe->seen(name) > 0; });
    }

    std::shared_ptr<HeldNotifications> probe = std::make_shared<HeldNotifications>();
    Installation inst;
    fs::path mods, shaderpacks;
    int markers = 0;
};

TEST_F(ContentWatch, ACopiedJarGivesOneEventAboutHalfASecondLater) {
    mods::watch_mods_dir(inst.id, {});
    run("cp " + quoted(tmp / "source.jar") + " " + quoted(mods / "new.jar"));
    ASSERT_TRUE(held(1));
    // Nothing goes before the delay, which is half a second.
    EXPECT_EQ(count("mods:changed"), 0u);
    EXPECT_EQ(probe->delays(), std::vector<std::chrono::milliseconds>{500ms});
    ASSERT_TRUE(caught_up(mods));
    probe->release();
    ASSERT_TRUE(wait_count("mods:changed", 1));
    EXPECT_EQ(probe->bursts(), 1u);
    EXPECT_EQ(window->payloads("mods:changed"), std::vector<std::string>{"\"" + inst.id + "\""});

    // A switch (two renames) through the launcher is one more.
    EXPECT_EQ(mods::toggle_mod(inst.id, "new.jar"), "new.jar.disabled");
    ASSERT_TRUE(held(1));
    ASSERT_TRUE(caught_up(mods));
    probe->release();
    ASSERT_TRUE(wait_count("mods:changed", 2));
    EXPECT_EQ(probe->bursts(), 2u);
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

    // A folder named like a jar counts; the watcher takes changes in order,
    // so it has weighed every change above by the time it sees this one.
    fs::create_directories(mods / "folder.jar");
    ASSERT_TRUE(held(1));
    EXPECT_EQ(probe->names(), std::vector<std::string>{"folder.jar"});
    EXPECT_EQ(count("mods:changed"), 0u);
    probe->release();
    EXPECT_TRUE(wait_count("mods:changed", 1));
}

TEST_F(ContentWatch, BurstsMergeWithinHalfASecond) {
    mods::watch_mods_dir(inst.id, {});
    write_file(mods / "a.jar", "a");
    ASSERT_TRUE(held(1));
    run("mv " + quoted(mods / "a.jar") + " " + quoted(mods / "b.jar"));
    ASSERT_TRUE(wrenfold::testing::eventually([&] { return probe->seen("b.jar") > 0; }));
    probe->release();
    ASSERT_TRUE(wait_count("mods:changed", 1));
    EXPECT_EQ(count("mods:changed"), 1u);

    // After a notification has gone, the next change starts a new burst.
    write_file(mods / "c.jar", "c");
    ASSERT_TRUE(held(1));
    ASSERT_TRUE(caught_up(mods));
    probe->release();
    ASSERT_TRUE(wait_count("mods:changed", 2));
    fs::remove(mods / "c.jar");
    ASSERT_TRUE(held(1));
    probe->release();
    ASSERT_TRUE(wait_count("mods:changed", 3));
    EXPECT_EQ(probe->bursts(), 3u);
    EXPECT_EQ(count("mods:changed"), 3u);
}

TEST_F(ContentWatch, ShaderFolderWatchesZipsAndIsCreatedWhenMissing) {
    fs::remove_all(shaderpacks);  // the new installation has one
    shaders::watch_shaders_dir(inst.id, {});
    EXPECT_TRUE(fs::is_directory(shaderpacks));
    write_file(shaderpacks / "iris.jar", "x");
    run("cp " + quoted(tmp / "source.jar") + " " + quoted(shaderpacks / "BSL.zip"));
    // Seen after iris.jar, which did not count.
    ASSERT_TRUE(held(1));
    EXPECT_EQ(probe->seen("iris.jar"), 0u);
    EXPECT_EQ(count("shaders:changed"), 0u);
    ASSERT_TRUE(caught_up(shaderpacks, ".zip"));
    probe->release();
    EXPECT_TRUE(wait_count("shaders:changed", 1));
    EXPECT_EQ(count("mods:changed"), 0u);

    resourcepacks::watch_resourcepacks_dir(inst.id, {});
    write_file(installs / inst.id / "resourcepacks" / "pack.zip.disabled", "x");
    ASSERT_TRUE(held(1));
    probe->release();
    EXPECT_TRUE(wait_count("resourcepacks:changed", 1));
}

TEST_F(ContentWatch, WatchingTwiceKeepsOneWatcherAndUnwatchingStopsIt) {
    mods::watch_mods_dir(inst.id, {});
    mods::watch_mods_dir(inst.id, {});
    EXPECT_EQ(watchers_of(content_cache::MODS_WATCHERS(), inst.id), 1u);
    write_file(mods / "a.jar", "a");
    ASSERT_TRUE(held(1));
    ASSERT_TRUE(caught_up(mods));
    probe->release();
    ASSERT_TRUE(wait_count("mods:changed", 1));
    EXPECT_EQ(count("mods:changed"), 1u);
    EXPECT_EQ(probe->bursts(), 1u);

    content_cache::unwatch_content_dir(inst.id, content_cache::MODS_WATCHERS());
    content_cache::unwatch_content_dir(inst.id, content_cache::MODS_WATCHERS());  // not watched: nothing
    EXPECT_EQ(watchers_of(content_cache::MODS_WATCHERS(), inst.id), 0u);
    // The dropped watcher's thread has been joined: no change can reach it now.
    write_file(mods / "b.jar", "b");
    EXPECT_EQ(probe->seen("b.jar"), 0u);
    EXPECT_EQ(probe->bursts(), 1u);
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
    ASSERT_TRUE(wrenfold::testing::eventually([&] { return has(watch::EventKind::Remove, "b.txt"); }));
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
    // Its thread is joined: no handler call can come after.
    write_file(dir / "c.txt", "x");
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.size(), before);
    EXPECT_THROW(watch::DirWatcher::create([](const watch::DirEvent&) {})->watch(dir / "missing"), Error);
}

}  // namespace
}  // namespace wrenfold::installation
