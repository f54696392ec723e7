/*
 * Runs the upkeep of the resource store against real files: recording a folder's files in the
 * index, relinking old archives to blobs in the background, sweeping unused blobs, clearing stale
 * temporaries, counting sizes and moving a legacy store. A test builds files, calls the upkeep
 * code and reads the outcome from link counts, inodes, the index in memory and index.json. The
 * index sits behind a lock, so guards are kept in short blocks and dropped before the next call.
 * Migrations run on another thread; the tests poll for their end or steer them through a probe.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "cancellation/cancellation.hpp"
#include "config/folders.hpp"
#include "installation/commands.hpp"
#include "installation/removal.hpp"
#include "installation/resource_store/fixture.hpp"
#include "installation/resource_store/reconcile.hpp"
#include "installation/resource_store/removal.hpp"
#include "installation/resource_store/startup.hpp"
#include "installation/resource_store/sweep.hpp"
#include "ipc/invoke.hpp"
#include "platform/digest/digest.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/small_disk.hpp"

namespace wrenfold::installation::resource_store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class Maintaining : public testing::ResourceStoreTest {
  protected:
    std::shared_ptr<Store> store() { return opened_store(root()); }
    // A blob in the store with an index entry, `seconds` old.
    std::string blob(const std::string& bytes, int seconds) {
        const std::string digest = digest::hash_hex(digest::Algorithm::Sha1, bytes);
        const fs::path p = store_path_in(root(), Domain::Mods, digest);
        write_file(p, bytes);
        // Backdated after the write, since writing sets the modification time to now. The sweep
        // test relies on this age: 899 seconds keeps a blob, 900 lets it go.
        age(p, seconds);
        auto s = store();
        const auto index = s->index.lock();
        index->resources[digest] = ResourceMeta{Domain::Mods, bytes.size(), digest, {}, {}, {}, {}, {}};
        return digest;
    }
    bool has_blob(const std::string& digest) { return fs::exists(store_path_in(root(), Domain::Mods, digest)); }
};

TEST_F(Maintaining, ReconcileRecordsAddsChangesAndRemovals) {
    const fs::path mods = installs / "G" / "mods";
    write_file(mods / "a.jar", "a");
    write_file(mods / "sub" / "b.jar", "bb");
    write_file(mods / "notes.txt", "n");
    // Four names that must not be counted: a hidden file, the two index files and a jar inside a
    // hidden folder. The three files above are counted, notes.txt among them, so being a jar is
    // not required.
    for (const char* skipped : {".hidden.jar", "index.json", "index.lock", ".dir/c.jar"}) write_file(mods / skipped, "s");
    auto& s = *store();
    // The numbers are added, changed, removed and a last one that equals added plus changed in the
    // runs here: 3 new files give 3, 0, 0, 3.
    EXPECT_EQ(s.reconcile_domain(mods), (ReconcileReport{3, 0, 0, 3}));
    const std::string prefix = reconcile_prefix(mods);
    {
        const auto index = s.index.lock();
        EXPECT_EQ(index->snapshots.at(prefix + "sub/b.jar").sha1, digest::hash_hex(digest::Algorithm::Sha1, "bb"));
        EXPECT_EQ(index->snapshots.size(), 3u);
    }
    EXPECT_EQ(s.reconcile_domain(mods), (ReconcileReport{0, 0, 0, 0}));
    // Only the time of a.jar changes, not its bytes: it counts as changed all the same, and its
    // record ends with the same hash as before.
    age(mods / "a.jar", 100);
    fs::remove(mods / "sub" / "b.jar");
    EXPECT_EQ(s.reconcile_domain(mods), (ReconcileReport{0, 1, 1, 1}));
    {
        const auto index = s.index.lock();
        EXPECT_EQ(index->snapshots.at(prefix + "a.jar").sha1, digest::hash_hex(digest::Algorithm::Sha1, "a"));
    }
    try {
        s.reconcile_domain(installs / "G" / "missing");
        ADD_FAILURE();
    } catch (const StoreError& e) {
        EXPECT_EQ(e.kind(), StoreError::Kind::ContentDirMissing);
        EXPECT_EQ(std::string(e.what()), "content directory \"" + (installs / "G" / "missing").string() + "\" does not exist");
    }
    testing::LogCapture logs;
    // The free function meets the same missing folder without throwing: it logs one line and
    // returns an empty report.
    EXPECT_EQ(reconcile_installation_resources(installs / "G" / "missing"), ReconcileReport{});
    EXPECT_EQ(logs.matching("Failed to reconcile").size(), 1u);
}

// A folder's records are one range of the ordered index: dropping the ones
// of its vanished files, or all of them, leaves the records of the folders
// whose keys sort right before and after it, and those of a folder whose
// path merely starts with the same text.
TEST_F(Maintaining, DroppingAFoldersRecordsLeavesItsNeighboursInKeyOrder) {
    const fs::path mods = installs / "G" / "mods";
    write_file(mods / "a.jar", "a");
    write_file(mods / "gone.jar", "g");
    auto& s = *store();
    s.reconcile_domain(mods);
    const std::string prefix = reconcile_prefix(mods);
    // None of these keys has a file behind it, so a pass over mods that reached beyond its own
    // range would count them as removed. The third is the telling one: its folder lies below mods,
    // yet as a root of its own it has another prefix, and its record must survive.
    const std::vector<std::string> neighbours = {
        reconcile_prefix(installs / "G" / "mod") + "x.jar",      // sorts before
        reconcile_prefix(installs / "G" / "mods2") + "x.jar",    // starts with the same path
        reconcile_prefix(installs / "G" / "mods" / "s") + "x.jar",  // a folder below it
        reconcile_prefix(installs / "F" / "mods") + "x.jar",
        reconcile_prefix(installs / "H" / "mods") + "x.jar",
    };
    {
        const auto index = s.index.lock();
        for (const auto& key : neighbours) index->snapshots[key] = IndexedFile{"ff", 1, 1};
    }
    fs::remove(mods / "gone.jar");
    EXPECT_EQ(s.reconcile_domain(mods), (ReconcileReport{0, 0, 1, 0}));
    const auto keys = [&] {
        const auto index = s.index.lock();
        std::vector<std::string> out;
        for (const auto& [key, record] : index->snapshots) out.push_back(key);
        std::sort(out.begin(), out.end());
        return out;
    };
    auto expected = neighbours;
    expected.push_back(prefix + "a.jar");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys(), expected);

    // a.jar is still on disk here: its record goes because the folder is forgotten, not because
    // the file is missing.
    forget_folders({mods});
    expected.erase(std::find(expected.begin(), expected.end(), prefix + "a.jar"));
    EXPECT_EQ(keys(), expected);
}

TEST_F(Maintaining, FirstReconciliationMigratesArchivesOnceAndMarksTheFolder) {
    const fs::path mods = installs / "G" / "mods";
    write_file(mods / "old.jar", "pre-existing jar");
    write_file(mods / "sub" / "other.jar.disabled", "disabled jar");
    write_file(mods / "settings.txt", "not an archive");
    const auto report = reconcile_installation_resources(mods);
    // The three files are counted by the time the call returns; the relinking goes on afterwards,
    // which is why the mark is awaited below.
    EXPECT_EQ(report.added, 3u);
    const std::string prefix = reconcile_prefix(mods);
    auto s = store();
    ASSERT_TRUE(eventually([&] {
        const auto index = s->index.lock();
        return index->migrated.contains(prefix);
    }));
    // Two links mean that the file in the folder and the blob in the store are one inode. The
    // disabled jar counts as an archive; settings.txt is recorded but keeps its single link.
    EXPECT_EQ(stat_of(mods / "old.jar").st_nlink, 2u);
    EXPECT_EQ(stat_of(mods / "sub" / "other.jar.disabled").st_nlink, 2u);
    EXPECT_EQ(stat_of(mods / "settings.txt").st_nlink, 1u);
    EXPECT_EQ(read_file(mods / "old.jar"), "pre-existing jar");
    EXPECT_TRUE(json::from_text<StoreIndex>(read_file(root() / "index.json")).migrated.contains(prefix));
    {
        std::lock_guard lock(MIGRATIONS_ATTEMPTED().mutex);
        EXPECT_TRUE(MIGRATIONS_ATTEMPTED().prefixes.contains(prefix));
    }
    // A folder of another name is reconciled but never migrated.
    write_file(installs / "G" / "extras" / "e.jar", "e");
    EXPECT_EQ(reconcile_installation_resources(installs / "G" / "extras").added, 1u);
    {
        std::lock_guard lock(MIGRATIONS_ATTEMPTED().mutex);
        EXPECT_FALSE(MIGRATIONS_ATTEMPTED().prefixes.contains(reconcile_prefix(installs / "G" / "extras")));
    }
}

// Holds a migration before it relinks its `hold_at`-th file, until let go,
// and notes who waits for a migration.
class HeldMigration : public MigrationProbe {
  public:
    // hold_at counts from 1. With 0 no file is held, because the count is at least 1 when it is
    // compared; held() tells nothing then, being true before any file is reached.
    explicit HeldMigration(std::size_t hold_at) : hold_at_(hold_at) {}
    // Called by the migration on its own thread, so waiting here stops it between two files. With
    // hold_at 2 the first file passes, the second blocks and the third passes, the count then
    // being 3.
    void relinking(const fs::path& file) override {
        std::unique_lock lock(mutex_);
        reached_.push_back(file);
        if (reached_.size() != hold_at_) return;
        changed_.notify_all();
        // The wait gives up the mutex, so held(), waited() and let_go() can be called meanwhile.
        // The flag is tested first: a migration let go before it gets this far does not stop.
        changed_.wait(lock, [&] { return let_go_; });
    }
    void waiting(const fs::path& dir) override {
        std::lock_guard lock(mutex_);
        waited_.push_back(dir);
    }
    bool held() {
        std::lock_guard lock(mutex_);
        return reached_.size() == hold_at_ && !let_go_;
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        let_go_ = true;
        changed_.notify_all();
    }
    std::vector<fs::path> waited() {
        std::lock_guard lock(mutex_);
        return waited_;
    }
    fs::path held_file() {
        std::lock_guard lock(mutex_);
        return reached_.at(hold_at_ - 1);
    }

  private:
    std::size_t hold_at_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<fs::path> reached_;
    std::vector<fs::path> waited_;
    bool let_go_ = false;
};

class MigrationRaces : public Maintaining {
  protected:
    // The order matters: the base class sets up the folders that mods lies under, and the probe
    // has to be in place before a test's first listing starts the migration.
    void SetUp() override {
        Maintaining::SetUp();
        use_installations({"A"});
        mods = installs / "A" / "mods";
        for (const char* name : {"a.jar", "b.jar", "c.jar"}) write_file(mods / name, std::string("bytes of ") + name);
        replace_migration_probe(probe);
    }
    void TearDown() override {
        // Comes first, so that a migration still held when a test ended early can finish instead
        // of waiting for a call that nobody would make any more.
        probe->let_go();
        replace_migration_probe(nullptr);
        Maintaining::TearDown();
    }
    // The first listing's migration, held before it relinks its second file.
    void start_held_migration() {
        reconcile_installation_resources(mods);
        // A failed ASSERT leaves this helper, not the test that called it.
        ASSERT_TRUE(testing::eventually([&] { return probe->held(); }));
    }
    // Lets the migration go once `done` has answered or has begun to wait for it.
    template <class T>
    void let_go_once_waiting_or(std::future<T>& done) {
        // A caller that waits can't finish until the migration is let go, and one that doesn't
        // wait finishes by itself; either ends the polling. The future must come from
        // std::launch::async: the task behind a deferred one would not have started, so it would
        // be neither ready nor waiting.
        ASSERT_TRUE(testing::eventually([&] {
            return !probe->waited().empty() || done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
        probe->let_go();
    }
    static bool migration_running() {
        std::lock_guard lock(MIGRATIONS_ATTEMPTED().mutex);
        return !MIGRATIONS_ATTEMPTED().running.empty();
    }

    // Held at the second of three files: one has been passed, one is about to be relinked and one
    // is still to come, so a race meets the migration half way.
    std::shared_ptr<HeldMigration> probe = std::make_shared<HeldMigration>(2);
    fs::path mods;
};

// A removal while the folder's first migration relinks: the migration stops
// before its next file, so nothing is made in the folder being deleted, and
// the store forgets the folder, its migration mark included.
TEST_F(MigrationRaces, ARemovalStopsTheMigrationAndTheStoreForgetsTheFolder) {
    start_held_migration();
    // On a thread of its own, because the removal waits for the migration and this thread has to
    // let that go.
    auto removal = std::async(std::launch::async, [] { return remove_installation_now("A"); });
    let_go_once_waiting_or(removal);
    EXPECT_NO_THROW(removal.get());
    // The folder is looked at once no migration runs, as one still running could make files after
    // the check.
    ASSERT_TRUE(testing::eventually([] { return !migration_running(); }));
    EXPECT_EQ(probe->waited(), std::vector<fs::path>{mods});
    EXPECT_FALSE(fs::exists(installs / "A")) << "the migration made files in the deleted folder";
    const std::string prefix = reconcile_prefix(mods);
    const auto forgotten = [&](const StoreIndex& index) {
        EXPECT_FALSE(index.migrated.contains(prefix));
        for (const auto& [key, record] : index.snapshots) EXPECT_FALSE(key.starts_with(prefix)) << key;
    };
    {
        const auto index = store()->index.lock();
        forgotten(*index);
    }
    store()->flush();
    forgotten(json::from_text<StoreIndex>(read_file(root() / "index.json")));
    // Nor is anything of it kept in memory: however many installations are
    // made and removed, what the migrations remember stays as it was.
    {
        std::lock_guard lock(MIGRATIONS_ATTEMPTED().mutex);
        EXPECT_FALSE(MIGRATIONS_ATTEMPTED().prefixes.contains(prefix));
    }
    // A folder made there again is migrated as any new one.
    use_installations({"A"});
    write_file(mods / "again.jar", "bytes again");
    replace_migration_probe(nullptr);
    reconcile_installation_resources(mods);
    EXPECT_TRUE(testing::eventually([&] {
        const auto index = store()->index.lock();
        return index->migrated.contains(prefix);
    }));
    // The mark alone would not show that the new file was taken in; the second link does.
    EXPECT_EQ(stat_of(mods / "again.jar").st_nlink, 2u);
}

// A folder that was migrated whole keeps its mark until its installation goes.
TEST_F(MigrationRaces, AMigratedFoldersMarkGoesWithItsInstallation) {
    // Holds nothing, so the migration runs to its end. The member is replaced too, which makes
    // TearDown let go the probe that is installed.
    probe = std::make_shared<HeldMigration>(0);
    replace_migration_probe(probe);
    reconcile_installation_resources(mods);
    const std::string prefix = reconcile_prefix(mods);
    ASSERT_TRUE(testing::eventually([&] {
        const auto index = store()->index.lock();
        return index->migrated.contains(prefix);
    }));
    remove_installation_now("A");
    {
        const auto index = store()->index.lock();
        EXPECT_FALSE(index->migrated.contains(prefix));
    }
    store()->flush();
    EXPECT_FALSE(json::from_text<StoreIndex>(read_file(root() / "index.json")).migrated.contains(prefix));
}

// A copy while the source's first migration relinks waits for it, and never
// takes a link of the store on its way into place (here one a killed run
// left) for a file of the installation's.
TEST_F(MigrationRaces, ACopyWaitsForTheSourcesMigrationAndLeavesItsTemporariesOut) {
    write_file(mods / ".wf-link-4242-1766660000000000000-3", "a link cut short");
    start_held_migration();
    auto copy = std::async(std::launch::async, [] { return copy_installation("A", std::string("B")); });
    let_go_once_waiting_or(copy);
    Installation copied;
    ASSERT_NO_THROW(copied = copy.get());
    EXPECT_EQ(probe->waited(), std::vector<fs::path>{mods});
    const fs::path copy_mods = copied.game_directory_path() / "mods";
    std::vector<std::string> names;
    // A directory is read in no set order, hence the sort below. The cache file is left out of the
    // comparison; a temporary link in the copy would show up as a fourth name.
    for (const auto& e : fs::directory_iterator(copy_mods))
        if (e.path().filename() != ".mod_cache.json") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.jar", "b.jar", "c.jar"}));
    // The migration had ended: every file of the source and of the copy is one blob.
    for (const char* name : {"a.jar", "b.jar", "c.jar"}) {
        // The blob's path follows from the bytes, so the index need not be asked. Equal inodes
        // mean hard links to one file; had the copy gone ahead early, files not yet relinked would
        // have inodes of their own.
        const auto blob = store_path_in(root(), Domain::Mods,
                                        digest::hash_hex(digest::Algorithm::Sha1, std::string("bytes of ") + name));
        EXPECT_EQ(stat_of(mods / name).st_ino, stat_of(blob).st_ino) << name;
        EXPECT_EQ(stat_of(copy_mods / name).st_ino, stat_of(blob).st_ino) << name;
    }
}

// Changes one file as the migration is about to relink it, as a player
// replacing a pack at that moment would.
class ChangingMigration : public MigrationProbe {
  public:
    ChangingMigration(std::string name, std::function<void(const fs::path&)> change)
        : name_(std::move(name)), change_(std::move(change)) {}
    void relinking(const fs::path& file) override {
        // Runs on the migration's thread and returns before the relink goes on, so the change
        // falls in the gap between hash and relink.
        if (file.filename() == name_) change_(file);
    }
    void waiting(const fs::path&) override {}

  private:
    std::string name_;
    std::function<void(const fs::path&)> change_;
};

// A file changed between the migration's hash and its relink keeps the new
// bytes: the store's copy of the old ones never takes its place, and the
// folder is migrated again at a later start.
TEST_F(MigrationRaces, AFileChangedAsItIsRelinkedKeepsItsNewBytes) {
    struct Change {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::string bytes;
    };
    const std::vector<Change> changes{
        {"replaced by another file",
         [](const fs::path& p) {
             // The rename puts another inode under the same name, so the path stays and the file
             // behind it is a different one.
             write_file(p.parent_path() / "incoming", "a replacement pack");
             fs::rename(p.parent_path() / "incoming", p);
         },
         "a replacement pack"},
        {"rewritten in place", [](const fs::path& p) { write_file(p, "rewritten in place"); },
         "rewritten in place"},
        // The same size and the old time set back: only the change time tells.
        {"rewritten with its time set back",
         [](const fs::path& p) {
             // Taken before the write, to have the old times. Both texts are 14 bytes long, so
             // size and modification time end up as they were; utimensat itself moves the change
             // time forward and offers no way to set it.
             const auto st = stat_of(p);
             write_file(p, "BYTES OF b.jar");
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         },
         "BYTES OF b.jar"},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        write_file(mods / "b.jar", "bytes of b.jar");
        {
            // Both marks have to go, the one in the index and the one of this process: with either
            // left, the folder could pass for done and the next round would test nothing.
            const auto index = store()->index.lock();
            index->migrated.clear();
        }
        {
            std::lock_guard lock(MIGRATIONS_ATTEMPTED().mutex);
            MIGRATIONS_ATTEMPTED().prefixes.clear();
        }
        replace_migration_probe(std::make_shared<ChangingMigration>("b.jar", c.change));
        reconcile_installation_resources(mods);
        // The mark can't be awaited here, since it must not appear; the end of the running
        // migration is awaited instead.
        ASSERT_TRUE(testing::eventually([] { return !migration_running(); }));
        replace_migration_probe(nullptr);

        EXPECT_EQ(read_file(mods / "b.jar"), c.bytes);
        // One link: the changed file was not tied to a blob. a.jar has two, so one file that
        // changes does not keep the others from being relinked.
        EXPECT_EQ(stat_of(mods / "b.jar").st_nlink, 1u);
        EXPECT_EQ(stat_of(mods / "a.jar").st_nlink, 2u);
        for (const auto& e : fs::directory_iterator(mods))
            EXPECT_FALSE(e.path().filename().string().starts_with(".wf-link-")) << e.path();
        const auto index = store()->index.lock();
        EXPECT_FALSE(index->migrated.contains(reconcile_prefix(mods)));
    }
}

// Marks that a removal of an earlier build left behind go with the next
// sweep; the marks of folders that are there stay, and so does one whose
// name was shown lossily and so cannot be looked up.
TEST_F(Maintaining, SweepForgetsTheMigrationMarksOfFoldersThatAreGone) {
    use_installations({"A"});
    auto s = store();
    const std::string live = reconcile_prefix(installs / "A" / "mods");
    const std::string gone = reconcile_prefix(installs / "Removed" / "mods");
    // The byte 0xff can't occur in UTF-8, so the text of this key differs from the real path.
    // Looking it up would find nothing, which must not be taken for a folder that is gone.
    const std::string unreadable = reconcile_prefix(installs / "B\xff" / "mods");
    {
        const auto index = s->index.lock();
        index->migrated = {live, gone, unreadable};
    }
    (void)sweep_one_store(*s, false);
    const DigestSet kept{live, unreadable};
    {
        const auto index = s->index.lock();
        EXPECT_EQ(index->migrated, kept);
    }
    // No flush before this: the sweep itself saves the index.
    EXPECT_EQ(json::from_text<StoreIndex>(read_file(root() / "index.json")).migrated, kept);
}

TEST_F(Maintaining, SweepDeletesOnlyOldUnreferencedBlobs) {
    use_installations({"A"});
    auto s = store();
    // The first four blobs have one reason each to stay: a pin, a link from an installation, a
    // guard for work in flight and an age under 900 seconds. The first three are far past that
    // age, so it can't be what keeps them. The last blob sits right on the limit and has no reason
    // left.
    const auto pinned = blob("pinned", 5000);
    const auto linked = blob("linked", 5000);
    const auto flying = blob("in flight", 5000);
    const auto young = blob("899 seconds", 899);
    const auto old = blob("900 seconds", 900);
    {
        const auto index = s->index.lock();
        index->pins["snapshot:k:1"] = {pinned};
        // Of the three addresses one leads to the blob about to be swept and one to a digest with
        // no blob; these two are pruned. An address does not keep a blob, as old shows.
        index->uris = {{"https://cdn/old.jar", old}, {"https://cdn/linked.jar", linked}, {"https://cdn/none", "ff"}};
    }
    // Gives the blob a second name inside an installation, which is what has to keep it: no pin or
    // guard covers it.
    ASSERT_EQ(place(PlacementSource::stored(linked), installs / "A" / "mods" / "linked.jar", Domain::Mods),
              Placement::linked(linked));
    InflightGuard guard(s, flying);

    const auto report = sweep_one_store(*s, false);
    EXPECT_EQ(report.reaped, 1u);
    EXPECT_EQ(report.reclaimed_bytes, std::string("900 seconds").size());
    EXPECT_EQ(report.uris_pruned, 2u);
    for (const auto& kept : {pinned, linked, flying, young}) EXPECT_TRUE(has_blob(kept)) << kept;
    EXPECT_FALSE(has_blob(old));
    const auto written = json::from_text<StoreIndex>(read_file(root() / "index.json"));
    EXPECT_FALSE(written.resources.contains(old));
    EXPECT_EQ(written.uris, (std::unordered_map<std::string, std::string>{{"https://cdn/linked.jar", linked}}));
    EXPECT_TRUE(written.snapshots.contains(reconcile_prefix(installs / "A" / "mods") + "linked.jar"));

    // While an operation is registered the command deletes nothing.
    const auto stale = blob("stale", 5000);
    {
        auto op = cancellation::register_operation("download-1");
        const auto answer = ipc::invoke("sweep_resource_store");
        EXPECT_FALSE(answer.ok());
        EXPECT_EQ(answer.error_text(), "a download is currently in flight");
        EXPECT_TRUE(has_blob(stale));
    }
    const auto answer = ipc::invoke("sweep_resource_store");
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    // One blob of 5 bytes, the length of its text. The first sweep already pruned the dead
    // addresses, so none is left to count.
    EXPECT_EQ(answer.json, R"({"reaped":1,"reclaimed_bytes":5,"uris_pruned":0})");
    EXPECT_FALSE(has_blob(stale));

    // A linked folder that vanished while it still has records blocks the sweep.
    const auto stale2 = blob("stale two", 5000);
    // The record of linked.jar is still in the index, so the folder counts as missing rather than
    // as empty.
    fs::remove_all(installs / "A" / "mods");
    try {
        sweep_one_store(*s, false);
        ADD_FAILURE();
    } catch (const SweepError& e) {
        EXPECT_EQ(e.kind(), SweepError::Kind::ContentDirMissing);
    }
    EXPECT_TRUE(has_blob(stale2));
}

TEST_F(Maintaining, TemporariesOfCutShortWritesGoOnceStaleAndRunningOnesStay) {
    const fs::path mods = root() / domain_name(Domain::Mods);
    const fs::path packs = root() / domain_name(Domain::ResourcePacks);
    // The temporaries that go are regular files named .tmp and six more characters, at the top of
    // a domain or in a sub-folder. .tmpshort has five after .tmp and .tmpLINK12 is a link, so both
    // stay.
    write_file(mods / ".tmpAAAAAA", "");
    write_file(packs / "ab" / ".tmpBBBBBB", "half a copy");
    write_file(mods / "ab" / "abcdef", "a blob");
    write_file(mods / ".tmpshort", "");
    write_file(tmp / "target", "not the store's");
    fs::create_symlink(tmp / "target", mods / ".tmpLINK12");
    // Given an old modification time, as an intake does: the status time still says it is fresh.
    write_file(mods / ".tmpCCCCCC", "");
    age(mods / ".tmpCCCCCC", 5000);
    auto running = StoreWriter::new_in(mods);
    running.write("still arriving");

    const auto now = std::chrono::system_clock::now();
    // The time is passed in, so the hour below takes no waiting. By its modification time
    // .tmpCCCCCC would be 5000 seconds old and lost already here.
    EXPECT_EQ(remove_stale_temporaries(root(), now), 0u);
    EXPECT_TRUE(fs::exists(mods / ".tmpCCCCCC"));

    testing::LogCapture logs;
    // An hour on, three files are stale. The running write is just as old by then, so something
    // other than its age has to spare it.
    EXPECT_EQ(remove_stale_temporaries(root(), now + std::chrono::hours(1)), 3u);
    for (const fs::path& gone : {mods / ".tmpAAAAAA", packs / "ab" / ".tmpBBBBBB", mods / ".tmpCCCCCC"})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    for (const fs::path& kept : {mods / "ab" / "abcdef", mods / ".tmpshort", tmp / "target"})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(fs::exists(fs::symlink_status(mods / ".tmpLINK12")));
    auto left = temporaries(mods);
    // The two that stay for their name or for being a link are taken out, which leaves the running
    // write's file, whose name the test does not know.
    std::erase_if(left, [&](const std::string& p) { return p == mods / ".tmpshort" || p == mods / ".tmpLINK12"; });
    EXPECT_EQ(left.size(), 1u) << "the running write keeps its file";
    EXPECT_EQ(logs.matching("Removed 3 unfinished blob writes").size(), 1u);

    const std::string digest = std::move(running).finalize();
    EXPECT_EQ(read_file(store_path_in(root(), Domain::Mods, digest)), "still arriving");
    write_file(packs / "cd" / ".tmpDDDDDD", "");
    bool listed = false;
    for_each_blob(packs, [&](int, std::string_view name, const struct stat&) { listed |= name == ".tmpDDDDDD"; });
    EXPECT_FALSE(listed) << "a write under way is no blob";
}

TEST_F(Maintaining, StatisticsCountSharedLinks) {
    use_installations({"A", "B"});
    for (const char* id : {"A", "B"}) fs::create_directories(installs / id / "mods");
    write_file(tmp / "shared.jar", std::string(1000, 's'));
    write_file(tmp / "single.jar", std::string(10, 'o'));
    place(tmp / "shared.jar", installs / "A" / "mods" / "shared.jar", Domain::Mods);
    place(tmp / "shared.jar", installs / "B" / "mods" / "shared.jar", Domain::Mods);
    place(tmp / "single.jar", installs / "B" / "mods" / "single.jar", Domain::Mods);
    store()->reconcile_domain(installs / "A" / "mods");
    store()->reconcile_domain(installs / "B" / "mods");
    const auto stats = get_resource_store_stats();
    // By name there are 1000 + 1000 + 10 = 2010 bytes, on disk 1000 + 10 = 1010, and the
    // difference of 1000 is what sharing saves. file_count is 2, for two contents under three
    // names.
    EXPECT_EQ(stats.logical_bytes, 2010u);
    EXPECT_EQ(stats.reclaimed_bytes, 1000u);
    EXPECT_EQ(stats.physical_bytes, 1010u);
    EXPECT_EQ(stats.file_count, 2u);
    EXPECT_GE(stats.store_count, 1u);
    EXPECT_EQ(stats.unlinkable_installations, 0u);
}

// A store that cannot be opened is told by what stopped it: a read-only home
// is a permission (as a launch says), not a missing file.
TEST_F(Maintaining, AStoreThatCannotBeOpenedSaysWhy) {
    testing::SmallDisk disk(4, "store-home");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    // make gets the installations path and spoils it, after the home folder has been made and the
    // settings point to it.
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        ErrorKind kind;
    } cases[] = {
        {"a read-only home", [&](const fs::path&) { ASSERT_TRUE(disk.set_read_only(true)); },
         ErrorKind::Permission},
        {"a file where its folder should be", [](const fs::path& at) { write_file(at, "not a folder"); },
         ErrorKind::File},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home = disk.path() / c.name;
        fs::create_directories(home);
        {
            // The block gives the settings lock back before the statistics are asked for, which
            // depend on the path set here.
            auto settings = config::common_config::COMMON_CONFIG->lock();
            settings->minecraft_settings.default_installations_path = home / "installations";
        }
        c.make(home / "installations");
        try {
            (void)get_resource_store_stats();
            ADD_FAILURE() << "the statistics of a store that cannot be opened";
        } catch (const Error& e) {
            EXPECT_EQ(e.error_kind(), c.kind) << e.what();
            EXPECT_NE(std::string(e.what()).find("is unavailable"), std::string::npos) << e.what();
        }
        // The next round has to make its home folder on this disk, so a read-only round must not
        // leave it that way.
        ASSERT_TRUE(disk.set_read_only(false));
    }
}

TEST_F(Maintaining, LegacyStoreIsMovedOnceKeptBesideAnExistingRootAndDeleted) {
    const fs::path legacy = config::folders::FILE_UTIL->launcher_dir / "store";
    write_file(legacy / "mods" / "ab" / "abc", "legacy");
    migrate_legacy_store();
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(read_file(root() / "mods" / "ab" / "abc"), "legacy");

    write_file(legacy / "mods" / "cd" / "cde", "12345");
    fs::create_symlink(tmp / "outside", legacy / "link");
    write_file(tmp / "outside" / "keep.txt", "must survive");
    migrate_legacy_store();
    EXPECT_TRUE(fs::exists(legacy / "mods" / "cd" / "cde"));
    const auto info = ipc::invoke("get_legacy_store_info");
    ASSERT_TRUE(info.ok());
    // The link counts by its own size and is not followed.
    const auto bytes = 5 + (tmp / "outside").string().size();
    EXPECT_EQ(info.json, json::to_text(LegacyStoreInfo{legacy.string(), bytes}));

    ASSERT_TRUE(ipc::invoke("delete_legacy_store").ok());
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(read_file(tmp / "outside" / "keep.txt"), "must survive");
    EXPECT_EQ(ipc::invoke("get_legacy_store_info").json, "null");
    // With nothing left to delete the command fails instead of quietly succeeding.
    const auto again = ipc::invoke("delete_legacy_store");
    EXPECT_FALSE(again.ok());
    EXPECT_NE(again.error_text().find("No such file or directory"), std::string::npos) << again.error_text();
}

}  // namespace
}  // namespace wrenfold::installation::resource_store
