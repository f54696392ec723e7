/*
 * Lists an installation's mods folder with real files and checks the rows, the .mod_cache.json
 * beside the jars and the stored mods_count. A listing reuses a cached entry while the jar's size
 * and time match it and reads the jar otherwise; origins enter the same cache through
 * update_mod_cache and must outlive later listings. A typical test lists once to fill the cache,
 * changes a jar, the cache or an origin, and lists again. Hooks place a change inside a running
 * listing, and wait_for_migration lets the store's own thread finish before files are rewritten or
 * removed.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <tuple>
#include <thread>

#include <gtest/gtest.h>

#include "installation/cached_mod_origin.hpp"
#include "installation/commands.hpp"
#include "installation/fixture.hpp"
#include "installation/mods.hpp"
#include "installation/resource_store/linking.hpp"
#include "installation/resource_store/records.hpp"
#include "modification/content_download.hpp"
#include "platform/error.hpp"
#include "support/log_capture.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::installation::mods {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testing::zip::write_zip;

// extra goes in as it is after the version, so it has to begin with a comma, as in
// ,"icon":"b.png". The name and version are not escaped.
std::string fabric(const std::string& name, const std::string& version, const std::string& extra = "") {
    return R"({"name":")" + name + R"(","version":")" + version + "\"" + extra + "}";
}

// Listings compare a jar's time with the cached one, so tests set it instead of relying on the
// clock. Access and modification time get the same value. A failed ASSERT leaves this helper
// alone, and the calling test goes on.
void set_mtime(const fs::path& p, std::int64_t seconds, long nanos = 0) {
    struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Keeps the order of the rows, so comparing the result checks the sorting as well.
std::vector<std::string> names(const std::vector<ModInfo>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name);
    return out;
}

// Gives each test one installation with an empty mods folder. inst is the record that
// add_installation returned, and its id names the folder under installs.
class ModListing : public testing::InstallationTest {
  protected:
    void SetUp() override {
        // The base fixture goes first, because installs, used below, belongs to it.
        InstallationTest::SetUp();
        inst = add_installation(Installation::make("M", "1.21"));
        mods = installs / inst.id / "mods";
        fs::create_directories(mods);
    }
    void TearDown() override {
        // The hooks outlive a test and may hold references into it. Clearing them here covers a
        // test that stops early at an ASSERT.
        detail::set_listing_hooks({});
        InstallationTest::TearDown();
    }
    // Looks the installation up again on each call, since inst is a copy from SetUp and does not
    // follow the stored count.
    std::uint64_t mods_count() { return get_installation(inst.id)->mods_count; }
    // The first listing hands the folder's jars to the store on a thread of
    // its own; a test that removes the folder waits for that to finish.
    void wait_for_migration() {
        const auto context = resource_store::context_for_dir(mods);
        if (!context) return;
        const std::string prefix = resource_store::reconcile_prefix(mods);
        // Gives up after 400 rounds of 50 ms, about 20 seconds, and returns without reporting a
        // failure.
        for (int i = 0; i < 400; ++i) {
            {
                // The inner scope releases the index before the sleep. Held throughout, the lock
                // would keep other threads from adding the prefix this loop waits for.
                const auto index = context->store->index.lock();
                if (index->migrated.contains(prefix)) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // The time is set after the writing, which would move it. With the same default for each jar,
    // a rewrite of equal size looks unchanged until a test sets another time.
    void jar(const std::string& file, const std::string& name, const std::string& version, std::int64_t mtime = 1700000000) {
        write_zip(mods / file, {{"fabric.mod.json", fabric(name, version)}});
        set_mtime(mods / file, mtime);
    }

    Installation inst;
    fs::path mods;
};

// Nearly each file stands for a rule. perf.jar is known as OptiFine by its content and gets a
// cache entry but no row. OptiFine_HD_U_I6.jar, the upper-case .JAR, the jar dated before 1970,
// the folder, the dangling link and the text file get neither. A file named just .jar is listed
// with an empty name.
TEST_F(ModListing, ListsTheFolderSortedWithOptiFineHiddenButCached) {
    jar("zeta.jar", "Zeta", "1");
    jar("alpha-upper.jar", "Alpha", "2");
    jar("alpha-lower.jar", "alpha", "3");
    write_zip(mods / "perf.jar", {{"optifine/Installer.class", "x"}});
    write_zip(mods / "OptiFine_HD_U_I6.jar", {{"optifine/Installer.class", "x"}});
    write_zip(mods / "Example.JAR", {{"fabric.mod.json", fabric("Loud", "1")}});
    write_zip(mods / "example.jar.disabled", {{"readme.txt", "no metadata"}});
    write_zip(mods / ".jar", {{"readme.txt", "no metadata"}});
    jar("old.jar", "Old", "1", -315619200);
    write_file(mods / "broken.jar", "not a zip");
    write_file(mods / "notes.txt", "x");
    fs::create_directories(mods / "folder.jar");
    fs::create_symlink(mods / "gone.jar", mods / "dangling.jar");
    // In milliseconds this is 1700000000999, the value expected below: the remaining nanoseconds
    // are cut off, not rounded up to the next second.
    set_mtime(mods / "broken.jar", 1700000000, 999999999);

    const auto rows = get_installation_mods(inst.id);
    // alpha and Alpha keep the folder's order between them.
    std::vector<std::string> alphas;
    for (const auto& r : rows)
        if (r.name == "alpha" || r.name == "Alpha") alphas.push_back(r.filename);
    // A directory iterator promises no particular order, so the expected order of the two is taken
    // from the folder itself.
    std::vector<std::string> folder_order;
    for (const auto& e : fs::directory_iterator(mods))
        if (e.path().filename().string().starts_with("alpha-")) folder_order.push_back(e.path().filename().string());
    EXPECT_EQ(alphas, folder_order);

    std::vector<std::string> got = names(rows);
    // Byte order puts Alpha before alpha, which makes the comparison below independent of the
    // folder's order.
    std::sort(got.begin(), got.begin() + 3);  // "", "alpha"/"Alpha" order checked above
    EXPECT_EQ(got, (std::vector<std::string>{"", "Alpha", "alpha", "broken", "example", "Zeta"}));
    EXPECT_EQ(mods_count(), 6u);

    // Dereferences the search result unchecked, so the name must be among the rows.
    const auto by_file = [&](const std::string& f) {
        return *std::find_if(rows.begin(), rows.end(), [&](const ModInfo& r) { return r.filename == f; });
    };
    // A readable jar without metadata is named after its file, without .jar.disabled, and has an
    // empty version. broken.jar, which is no archive, gets ? as its version instead.
    const ModInfo disabled = by_file("example.jar.disabled");
    EXPECT_FALSE(disabled.enabled);
    EXPECT_EQ(disabled.id, "example.jar.disabled");
    EXPECT_EQ(disabled.version, "");
    EXPECT_EQ(by_file("broken.jar").version, "?");
    EXPECT_EQ(by_file("broken.jar").modified_at, 1700000000999u);
    EXPECT_EQ(by_file("zeta.jar").filesize, fs::file_size(mods / "zeta.jar"));

    const ModCache cache = load_cache(mods);
    EXPECT_TRUE(cache.at("perf.jar").is_optifine);
    EXPECT_EQ(cache.size(), 7u);  // the six rows and perf.jar
    EXPECT_FALSE(cache.contains("OptiFine_HD_U_I6.jar"));
    EXPECT_FALSE(cache.contains("old.jar"));
    EXPECT_FALSE(cache.contains("Example.JAR"));

    // The file is compact, every key present in order, absent values null.
    const std::string text = read_file(mods / ".mod_cache.json");
    EXPECT_NE(text.find(R"("zeta.jar":{"name":"Zeta","version":"1","description":null,"authors":null,"icon_path":null,"filesize":)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("icon_url":null,"website_url":null,"project_id":null,"source":null,"version_id":null,"is_optifine":false})"),
              std::string::npos);

    // ModInfo's JSON form for the page.
    EXPECT_EQ(json::to_text(by_file("zeta.jar")).rfind(R"({"id":"zeta.jar","name":"Zeta","version":"1","description":null,"authors":null,"filename":"zeta.jar","filesize":)", 0), 0u);

    // Clearing deletes the listed files and the cache, nothing else.
    clear_installation_mods(inst.id);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(mods)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // perf.jar is gone as well: it had no row, but it was in the cache. What stays are the entries
    // that the listing passed over altogether.
    EXPECT_EQ(left, (std::vector<std::string>{"Example.JAR", "OptiFine_HD_U_I6.jar", "dangling.jar", "folder.jar",
                                              "notes.txt", "old.jar"}));
    // Clearing an unknown installation is an error, whereas listing one gives an empty result.
    EXPECT_THROW(clear_installation_mods("ghost"), Error);
}

TEST_F(ModListing, ReadsAJarOnlyWhenItChangedAndKeepsItsOrigin) {
    jar("a.jar", "A", "1.0");
    ASSERT_EQ(names(get_installation_mods(inst.id)), std::vector<std::string>{"A"});
    // The jar is rewritten below: first let the store finish taking it over.
    wait_for_migration();
    // The origin holds the project id, source, version id, icon address and website address, in
    // this order. The two arguments after it can replace the version and the authors; absent, they
    // leave those alone.
    update_mod_cache(mods, "a.jar", {"proj", "modrinth", "ver", "https://icon", "https://site"}, std::nullopt,
                     std::nullopt);

    // Same size and time, different content: the cached entry is kept.
    const auto size = fs::file_size(mods / "a.jar");
    write_zip(mods / "a.jar", {{"fabric.mod.json", fabric("B", "2.0")}});
    ASSERT_EQ(fs::file_size(mods / "a.jar"), size);
    // Puts back the time that the rewrite has just moved, so neither size nor time gives the new
    // content away.
    set_mtime(mods / "a.jar", 1700000000);
    auto rows = get_installation_mods(inst.id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "A");
    EXPECT_EQ(rows[0].project_id, "proj");

    // Touched: read again, origin kept.
    set_mtime(mods / "a.jar", 1700000100);
    rows = get_installation_mods(inst.id);
    EXPECT_EQ(rows[0].name, "B");
    EXPECT_EQ(rows[0].version, "2.0");
    EXPECT_EQ(rows[0].project_id, "proj");
    EXPECT_EQ(rows[0].source, "modrinth");
    EXPECT_EQ(rows[0].version_id, "ver");
    EXPECT_EQ(rows[0].icon_url, "https://icon");
    EXPECT_EQ(rows[0].website_url, "https://site");

    // An unchanged listing leaves the file's bytes (and its time) alone.
    const auto before = fs::last_write_time(mods / ".mod_cache.json");
    const std::string text = read_file(mods / ".mod_cache.json");
    (void)get_installation_mods(inst.id);
    EXPECT_EQ(read_file(mods / ".mod_cache.json"), text);
    EXPECT_EQ(fs::last_write_time(mods / ".mod_cache.json"), before);

    // Renaming loses the origin: a new key.
    fs::rename(mods / "a.jar", mods / "a.jar.disabled");
    rows = get_installation_mods(inst.id);
    EXPECT_EQ(rows[0].filename, "a.jar.disabled");
    EXPECT_FALSE(rows[0].project_id);
}

// A file's identity and last change: what a rewrite or a replacement moves.
std::tuple<ino_t, std::int64_t, std::int64_t> file_version(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The inode changes when another file takes the name. The change time moves even when a writer
    // sets the modification time back. In nanoseconds 1700000000 seconds are 1.7e18, which fits
    // the signed 64-bit limit of about 9.2e18.
    return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec};
}

TEST_F(ModListing, AWarmListingWritesNothingAndStillNoticesAChangedJar) {
    jar("a.jar", "A", "1");
    jar("b.jar", "B", "1");
    write_zip(mods / "perf.jar", {{"optifine/Installer.class", "x"}});
    (void)get_installation_mods(inst.id);
    // The versions to compare are taken after the store's thread has finished and one more listing
    // has run, so neither can account for a later difference.
    wait_for_migration();
    const std::string first = json::to_text(get_installation_mods(inst.id));
    const fs::path cache = mods / ".mod_cache.json";
    const fs::path registry = InstallationConfiguration::get_file_path();
    const auto cache_before = file_version(cache);
    const auto registry_before = file_version(registry);

    // Nothing changed: the same answer, neither the cache nor the registry written.
    EXPECT_EQ(json::to_text(get_installation_mods(inst.id)), first);
    EXPECT_EQ(file_version(cache), cache_before);
    EXPECT_EQ(file_version(registry), registry_before);

    // A jar rewritten with another time is read again and the cache follows.
    write_zip(mods / "b.jar", {{"fabric.mod.json", fabric("B2", "2")}});
    set_mtime(mods / "b.jar", 1700000200);
    EXPECT_EQ(names(get_installation_mods(inst.id)), (std::vector<std::string>{"A", "B2"}));
    EXPECT_EQ(load_cache(mods).at("b.jar").name, "B2");
    EXPECT_NE(file_version(cache), cache_before);
    EXPECT_EQ(mods_count(), 2u);

    // A cache rewritten in place, same size, between two listings: read again.
    std::string text = read_file(cache);
    const auto at = text.find("\"B2\"");
    ASSERT_NE(at, std::string::npos);
    // Four bytes replace four, so the size of the cache file stays the same.
    text.replace(at, 4, "\"B3\"");
    {
        // With ios::in added, the existing file is opened without being emptied or replaced. Its
        // inode and size stay as they were, so the change has to be noticed by other means, such
        // as its time.
        std::ofstream out(cache, std::ios::binary | std::ios::in);
        out << text;
    }
    // B3 stands in the cache alone, while the jar still says B2. A row named B3 proves that the
    // cache was read from disk again and that the jar was not.
    EXPECT_EQ(names(get_installation_mods(inst.id)), (std::vector<std::string>{"A", "B3"}));

    // A record dropped from the cache by another writer comes back.
    ModCache without = load_cache(mods);
    // Just this record is dropped. b.jar must keep its edited name, and perf.jar, which has no row
    // to bring it back, must keep its record.
    without.erase("a.jar");
    save_cache(mods, without);
    EXPECT_EQ(names(get_installation_mods(inst.id)), (std::vector<std::string>{"A", "B3"}));
    EXPECT_TRUE(load_cache(mods).contains("a.jar"));
    EXPECT_TRUE(load_cache(mods).contains("perf.jar"));
}

// Two names that are not UTF-8 can read as one: both files keep their row,
// with the one record their name has, on the warm listing as on the first.
TEST_F(ModListing, FilesThatShareAListedNameBothKeepTheirRowWhenWarm) {
    // Neither \xff nor \xfe can occur in UTF-8, and each is shown as the replacement character, so
    // the two file names read the same. The jars are also equal in content and time, so the one
    // record fits both.
    jar("\xff-x.jar", "X", "1");
    jar("\xfe-x.jar", "X", "1");
    jar("a.jar", "A", "1");
    const auto first = get_installation_mods(inst.id);
    wait_for_migration();
    ASSERT_EQ(first.size(), 3u);
    // Two warm rounds, so that anything the first did to the shared record would show in the
    // second.
    for (int round = 0; round < 2; ++round) {
        const auto rows = get_installation_mods(inst.id);
        EXPECT_EQ(names(rows), (std::vector<std::string>{"A", "X", "X"}));
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[1].filename, rows[2].filename);
        EXPECT_EQ(rows[1].version, "1");
        EXPECT_EQ(rows[2].version, "1");
    }
    EXPECT_EQ(mods_count(), 3u);
}

TEST_F(ModListing, PlaceholderVersionsAndBrokenCachesAreReadAgain) {
    write_zip(mods / "p.jar", {{"META-INF/mods.toml", "[[mods]]\ndisplayName=\"P\"\nversion=\"1\"\n"}});
    set_mtime(mods / "p.jar", 1700000000);
    // The cached entry is given the jar's true size and time, 1700000000 seconds as 1700000000000
    // milliseconds. That leaves the placeholder version as the reason to read the jar again.
    const auto size = fs::file_size(mods / "p.jar");
    // A cached placeholder version does not survive the next listing.
    write_file(mods / ".mod_cache.json",
               R"({"p.jar":{"name":"Cached","version":"  ${file.jarVersion} ","filesize":)" + std::to_string(size) +
                   R"(,"modified_at":1700000000000,"project_id":"keep"}})");
    auto rows = get_installation_mods(inst.id);
    EXPECT_EQ(rows[0].name, "P");
    EXPECT_EQ(rows[0].project_id, "keep");

    // An entry without filesize makes the whole file empty: read again, rewritten whole.
    write_file(mods / ".mod_cache.json", R"({"p.jar":{"name":"Cached","version":"9","modified_at":1700000000000}})");
    rows = get_installation_mods(inst.id);
    EXPECT_EQ(rows[0].name, "P");
    EXPECT_EQ(load_cache(mods).at("p.jar").filesize, size);
}

// A sparse cache: its size costs the test nothing, and a read of it whole
// would cost this one its memory.
TEST_F(ModListing, AnOversizeCacheIsIgnoredUnreadAndWrittenAfresh) {
    jar("a.jar", "A", "1");
    // The shift binds tighter than the |, so the first size is 67108864 + 1, a single byte over
    // the limit. The second is 64 GiB.
    for (const std::uint64_t size : {std::uint64_t{64} << 20 | 1, std::uint64_t{64} << 30}) {
        SCOPED_TRACE(size);
        write_file(mods / ".mod_cache.json", "");
        fs::resize_file(mods / ".mod_cache.json", size);
        EXPECT_TRUE(load_cache(mods).empty());
        // The capture starts after the direct load_cache call, so the message found below comes
        // from the listing.
        testing::LogCapture logs;
        const auto rows = get_installation_mods(inst.id);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].name, "A");
        EXPECT_FALSE(logs.matching("holds more than the 67108864 bytes a cache may").empty());
        // So small a size shows that the oversize file was replaced or cut, not merely written
        // over at its start.
        EXPECT_LT(fs::file_size(mods / ".mod_cache.json"), 4096u);
        EXPECT_EQ(load_cache(mods).at("a.jar").name, "A");
    }
}

TEST_F(ModListing, MissingAndUnreadableFoldersWriteNothing) {
    jar("a.jar", "A", "1");
    (void)get_installation_mods(inst.id);
    update_mod_cache(mods, "a.jar", {"proj", "curseforge", "42", std::nullopt, std::nullopt}, std::nullopt, std::nullopt);
    const std::string text = read_file(mods / ".mod_cache.json");
    EXPECT_EQ(mods_count(), 1u);

    // A folder that exists but cannot be read: empty list, cache and count untouched.
    detail::set_listing_hooks({nullptr, [] { return true; }});
    // The second hook returns true, which makes the listing treat the folder as unreadable. This
    // must not pass for an empty folder: saving {} and a count of 0 would lose the origin stored
    // above.
    EXPECT_TRUE(get_installation_mods(inst.id).empty());
    EXPECT_EQ(read_file(mods / ".mod_cache.json"), text);
    EXPECT_EQ(mods_count(), 1u);
    detail::set_listing_hooks({});
    EXPECT_EQ(get_installation_mods(inst.id).at(0).project_id, "proj");

    // An empty folder: "{}" and a count of 0. A missing one: nothing.
    fs::remove(mods / "a.jar");
    EXPECT_TRUE(get_installation_mods(inst.id).empty());
    EXPECT_EQ(read_file(mods / ".mod_cache.json"), "{}");
    EXPECT_EQ(mods_count(), 0u);
    // A folder with no jars would give 0, so finding 5 afterwards shows that the listing of the
    // missing folder left the count alone.
    update_installation_count(inst.id, "mods", 5);
    wait_for_migration();
    fs::remove_all(mods);
    EXPECT_TRUE(get_installation_mods(inst.id).empty());
    EXPECT_FALSE(fs::exists(mods));
    EXPECT_EQ(mods_count(), 5u);
    EXPECT_TRUE(get_installation_mods("ghost").empty());
}

// The first hook runs inside the listing and stores an origin for a jar that no listing has cached
// yet. The listing must take it over into its rows and must not save its own entry on top of it.
TEST_F(ModListing, AnOriginLandingBetweenTheTwoReadsSurvives) {
    jar("a.jar", "A", "1");
    jar("b.jar", "B", "1");
    detail::set_listing_hooks({[&] {
                                   update_mod_cache(mods, "a.jar", {"pa", "modrinth", "va", std::nullopt, std::nullopt},
                                                    std::nullopt, std::nullopt);
                               },
                               nullptr});
    const auto rows = get_installation_mods(inst.id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].project_id, "pa");
    EXPECT_EQ(rows[0].version_id, "va");
    EXPECT_FALSE(rows[1].project_id);
    // With the hook gone, the last two checks see what the listing saved, not another update made
    // on the way.
    detail::set_listing_hooks({});
    EXPECT_EQ(load_cache(mods).at("a.jar").project_id, "pa");
    EXPECT_EQ(get_installation_mods(inst.id)[0].project_id, "pa");
}

TEST_F(ModListing, AnOriginChangedWhileJarsAreReadIsNotRevertedByTheListing) {
    jar("a.jar", "A", "1");
    (void)get_installation_mods(inst.id);
    update_mod_cache(mods, "a.jar", {"old", "modrinth", "v1"}, std::nullopt, std::nullopt);
    set_mtime(mods / "a.jar", 1700000500);  // read again, with the old origin carried over
    detail::set_listing_hooks(
        {[&] { update_mod_cache(mods, "a.jar", {"new", "curseforge", "v2"}, std::nullopt, std::nullopt); }, nullptr});
    const auto rows = get_installation_mods(inst.id);
    // The listing began with the origin old in hand. The later writer has to win, in the returned
    // row as well as in the saved cache.
    EXPECT_EQ(rows.at(0).project_id, "new");
    EXPECT_EQ(rows.at(0).source, "curseforge");
    EXPECT_EQ(load_cache(mods).at("a.jar").version_id, "v2");
}

// Twelve writers and twelve listings share one cache file. Each writer sets the origin of a
// different jar, so saving a stale copy of the whole file, by a listing or by another writer,
// could drop an origin and fail the final loop.
TEST_F(ModListing, OriginUpdatesAndListingsRunningTogetherLoseNothing) {
    for (int i = 0; i < 12; ++i) jar("m" + std::to_string(i) + ".jar", "M" + std::to_string(i), "1");
    (void)get_installation_mods(inst.id);
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i) {
        // i is copied because the loop goes on while the thread runs. The rest may be captured by
        // reference, since the threads are joined before the test ends.
        threads.emplace_back([&, i] {
            update_mod_cache(mods, "m" + std::to_string(i) + ".jar", {"p" + std::to_string(i), "modrinth", "v"},
                             std::nullopt, std::nullopt);
        });
        threads.emplace_back([&] { (void)get_installation_mods(inst.id); });
    }
    for (auto& t : threads) t.join();
    const ModCache cache = load_cache(mods);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(cache.at("m" + std::to_string(i) + ".jar").project_id, "p" + std::to_string(i));
}

TEST_F(ModListing, OriginUpdatesChangeOnlyTheOrigin) {
    jar("a.jar", "A", "1.0");
    (void)get_installation_mods(inst.id);
    const CachedMod before = load_cache(mods).at("a.jar");

    // The two texts replace the version and authors taken from the jar. Size and time have to stay
    // as they are: if they changed, the next listing would read the jar again and 1.0-provider
    // would be lost.
    update_mod_cache(mods, "a.jar", {"p", "modrinth", "v", "i", "w"}, "1.0-provider", "Someone");
    CachedMod e = load_cache(mods).at("a.jar");
    EXPECT_EQ(e.version, "1.0-provider");
    EXPECT_EQ(e.authors, "Someone");
    EXPECT_EQ(e.filesize, before.filesize);
    EXPECT_EQ(e.modified_at, before.modified_at);
    EXPECT_EQ(e.name, "A");

    // Absent values clear; the listing still reuses the entry.
    update_mod_cache(mods, "a.jar", {"p2", "curseforge"}, std::nullopt, std::nullopt);
    e = load_cache(mods).at("a.jar");
    EXPECT_EQ(e.project_id, "p2");
    EXPECT_FALSE(e.version_id);
    EXPECT_FALSE(e.icon_url);
    EXPECT_FALSE(e.website_url);
    // An absent version leaves the stored one in place, unlike the absent origin values above,
    // which clear theirs.
    EXPECT_EQ(e.version, "1.0-provider");
    EXPECT_EQ(get_installation_mods(inst.id)[0].version, "1.0-provider");

    // A file the cache does not know: a full entry from the jar, reused by the next listing.
    jar("new.jar", "New", "3");
    // The updates apply in order, so the second one for new.jar wins and pn2 stays. ../escape.jar
    // leads out of the folder and is left out. ghost.jar has no file, yet it gets an entry named
    // after the file, with the given version 7 and a size of 0.
    std::vector<ModCacheUpdate> batch = {{"new.jar", "pn", "modrinth", "vn", {}, {}, {}, {}},
                                         {"../escape.jar", "x", "modrinth", "v", {}, {}, {}, {}},
                                         {"ghost.jar", "pg", "modrinth", "vg", {}, {}, "7", {}},
                                         {"new.jar", "pn2", "modrinth", "vn2", {}, {}, {}, {}}};
    {
        std::lock_guard lock(modification::content::CONTENT_CACHE_WRITE);  // callers may hold it: no deadlock
        update_mod_cache_many(mods, batch);
    }
    const ModCache cache = load_cache(mods);
    EXPECT_EQ(cache.at("new.jar").name, "New");
    EXPECT_EQ(cache.at("new.jar").project_id, "pn2");
    EXPECT_EQ(cache.at("new.jar").filesize, fs::file_size(mods / "new.jar"));
    EXPECT_EQ(cache.at("ghost.jar").name, "ghost");
    EXPECT_EQ(cache.at("ghost.jar").version, "7");
    EXPECT_EQ(cache.at("ghost.jar").filesize, 0u);
    EXPECT_FALSE(cache.contains("../escape.jar"));
    const auto rows = get_installation_mods(inst.id);
    // Rows come from the folder, so ghost.jar gives none, and the listing drops its entry from the
    // cache on saving.
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_FALSE(load_cache(mods).contains("ghost.jar"));

    // The planner's view of the same file.
    const auto origins = read_mod_cache(mods);
    // The order here is name, project id, version id and version text, which differs from the
    // origin passed to update_mod_cache.
    EXPECT_EQ(origins.at("new.jar"), (installation::mods::CachedModOrigin{"New", "pn2", "vn2", "3"}));

    // An empty batch touches nothing, not even a missing file.
    update_mod_cache_many(installs / inst.id / "nomods", {});
    EXPECT_FALSE(fs::exists(installs / inst.id / "nomods"));
}

// An enabled mod is shared when its origin has a version id that is not empty; an empty source or
// project id does not prevent it, as perf.jar shows. The others are given by name in local_only.
// off.jar.disabled appears in neither list, although its origin is complete.
TEST_F(ModListing, TheInventorySplitsEnabledModsByTheirOrigin) {
    jar("shared.jar", "Shared", "1");
    jar("empty-version.jar", "EmptyVersion", "1");
    jar("plain.jar", "", "1");
    jar("off.jar.disabled", "Off", "1");
    write_zip(mods / "perf.jar", {{"optifine/Installer.class", "x"}});
    (void)get_installation_mods(inst.id);
    // Written after the listing, so the cache has no entry for it. Its name then comes from the
    // file with both .jar endings removed, not from the X in its metadata.
    jar("never-listed.jar.jar", "X", "1");
    update_mod_cache_many(mods, {{"shared.jar", "p1", "modrinth", "v1", {}, {}, {}, {}},
                                 {"empty-version.jar", "p2", "modrinth", "", {}, {}, {}, {}},
                                 {"off.jar.disabled", "p3", "modrinth", "v3", {}, {}, {}, {}},
                                 {"perf.jar", "", "", "v4", {}, {}, {}, {}}});
    const ModInventory inv = mod_inventory(inst.id);
    ASSERT_EQ(inv.shared.size(), 2u);
    // Finds an entry by its file name, so the test does not depend on the order of shared. The
    // local names are sorted for the same reason.
    const auto shared_entry = [&](const std::string& f) {
        return *std::find_if(inv.shared.begin(), inv.shared.end(), [&](const ModOrigin& o) { return o.file_name == f; });
    };
    EXPECT_EQ(shared_entry("shared.jar"), (ModOrigin{"shared.jar", "Shared", "modrinth", "p1", "v1"}));
    EXPECT_EQ(shared_entry("perf.jar"), (ModOrigin{"perf.jar", "perf", "", "", "v4"}));  // empty texts are present
    std::vector<std::string> local = inv.local_only;
    std::sort(local.begin(), local.end());
    EXPECT_EQ(local, (std::vector<std::string>{"EmptyVersion", "never-listed", "plain"}));

    EXPECT_TRUE(mod_inventory("ghost").shared.empty());
    wait_for_migration();
    fs::remove_all(mods);
    EXPECT_TRUE(mod_inventory(inst.id).local_only.empty());
}

TEST_F(ModListing, IconsComeFromCachedEntriesOnly) {
    write_zip(mods / "a.jar", {{"fabric.mod.json", fabric("A", "1", R"(,"icon":"/assets/a/icon.png")")},
                               {"assets/a/icon.png", "PNG"}});
    // The listing is what records where the icon lies in the jar, so there is no icon before it
    // has run.
    EXPECT_FALSE(get_mod_icon(inst.id, "a.jar"));  // not listed yet
    (void)get_installation_mods(inst.id);
    // The three bytes of PNG, 50 4E 47 in hex, fill four characters exactly, so UE5H ends without
    // padding.
    EXPECT_EQ(get_mod_icon(inst.id, "a.jar"), "data:image/png;base64,UE5H");
    // The path leads back to the very same jar, but a name with a folder part gives no icon.
    EXPECT_FALSE(get_mod_icon(inst.id, "../mods/a.jar"));
    EXPECT_FALSE(get_mod_icon("ghost", "a.jar"));

    // A file name that is not UTF-8: its icon comes by the name the listing shows.
    write_zip(mods / "\xff-b.jar", {{"fabric.mod.json", fabric("B", "1", R"(,"icon":"b.png")")}, {"b.png", "PNG"}});
    (void)get_installation_mods(inst.id);
    // EF BF BD is the replacement character, which takes the place of \xff in the listed name. The
    // lookup has to get from this name back to the file, whose real name differs.
    EXPECT_EQ(get_mod_icon(inst.id, "\xEF\xBF\xBD-b.jar"), "data:image/png;base64,UE5H");
}

// The files hold a single x, so the file name has to decide. Case does not matter but position
// does: iris-1.7.0.jar passes and my-iris.jar fails. irisflw-1.0.jar shows that beginning with
// iris is not enough. The ending counts for iris, as iris.zip fails, but a .zip named after
// OptiFine passes.
TEST_F(ModListing, ShaderSupportFollowsOptiFineAndShaderLoaders) {
    struct Case {
        std::string file;
        bool supports;
    };
    const Case cases[] = {
        {"iris-1.7.0.jar", true},          {"oculus-1.6.9.jar", true}, {"IrisShaders.jar.disabled", true},
        {"OptiFine_HD_U_I6.zip", true},    {"irisflw-1.0.jar", false}, {"my-iris.jar", false},
        {"iris.zip", false},               {"sodium.jar", false},
    };
    for (const auto& c : cases) {
        // Removes the folder itself along with the previous case's file, so a single file decides
        // each case and write_file has to bring the folder back.
        fs::remove_all(mods);
        write_file(mods / c.file, "x");
        EXPECT_EQ(installation_supports_shaders(inst.id), c.supports) << c.file;
    }
    fs::remove_all(mods);
    // A folder with a matching name counts as well, here in lower case and without a .jar ending.
    fs::create_directories(mods / "optifine-folder");
    EXPECT_TRUE(installation_supports_shaders(inst.id));
    EXPECT_FALSE(installation_supports_shaders("ghost"));
}

}  // namespace
}  // namespace wrenfold::installation::mods
