/*
 * Checks the resource store's path and name rules, the form of its index document, and what
 * happens when a root is opened. The first two tests use only pure functions and JSON text. The
 * StoreOpening tests build real roots in a temporary folder and open them with missing, damaged,
 * newer, large or locked indexes, then cover the list of known roots and the walk over blobs. Some
 * of them also touch state outside their own root, namely the launcher's snapshots folder, the
 * registry of roots and the log.
 */
#include <sys/file.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/folders.hpp"
#include "installation/resource_store/fixture.hpp"
#include "installation/resource_store/reconcile.hpp"
#include "installation/resource_store/records.hpp"
#include "installation/resource_store/store.hpp"
#include "platform/text.hpp"
#include "support/log_capture.hpp"

namespace wrenfold::installation::resource_store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// A blob lies in a folder named by the first two bytes of its digest, so "abcd" goes to ab/abcd.
// Where no such pair can be cut, the folder is "__": "a" is too short, and in "a\xc3\xa9" the cut
// would fall inside a two-byte character.
TEST(ResourceStoreRecords, BlobPathsDomainsPrefixesAndArchiveNames) {
    EXPECT_EQ(store_path_in("/r", Domain::Mods, "a"), fs::path("/r/mods/__/a"));
    EXPECT_EQ(store_path_in("/r", Domain::ShaderPacks, "abcd"), fs::path("/r/shaderpacks/ab/abcd"));
    EXPECT_EQ(store_path_in("/r", Domain::ResourcePacks, "a\xc3\xa9"), fs::path("/r/resourcepacks/__/a\xc3\xa9"));

    const fs::path g = "/games/Main";
    // A path belongs to a domain by the first component below the game folder, compared
    // case-sensitively. The game folder itself and the folders of other games have none.
    const std::vector<std::pair<fs::path, std::optional<Domain>>> domains = {
        {g / "mods", Domain::Mods},
        {g / "mods" / "x.jar", Domain::Mods},
        {g / "resourcepacks" / "p.zip", Domain::ResourcePacks},
        {g / "shaderpacks", Domain::ShaderPacks},
        {g / "Mods", std::nullopt},
        {g / "config", std::nullopt},
        {g, std::nullopt},
        {"/games/Other/mods", std::nullopt},
    };
    for (const auto& [path, expected] : domains) EXPECT_EQ(domain_for(g, path), expected) << path;
    // A trailing slash on the game folder must not change the answer.
    EXPECT_EQ(domain_for("/games/Main/", g / "mods"), Domain::Mods);

    // The folder name here contains a colon, so the key can be split in two places. Prefixes are
    // matched from the shortest up: with both in the set "/d:" wins, and with only the longer one
    // present the search goes on to "/d:x/mods:".
    const std::unordered_set<std::string> both = {"/d:x/mods:", "/d:"};
    const std::unordered_set<std::string> full = {"/d:x/mods:"};
    EXPECT_EQ(prefix_in("/d:x/mods:a.jar", full), "/d:x/mods:");
    EXPECT_EQ(prefix_in("/d:x/mods:a.jar", both), "/d:");
    EXPECT_EQ(prefix_in("/d:x/mods:a.jar", {}), std::nullopt);
    EXPECT_EQ(reconcile_prefix("/srv/games/Main/mods"), "/srv/games/Main/mods:");

    // One ".disabled" ending is looked through, and what remains must be a named .jar or .zip. So
    // "c.jar.disabled" counts, while "a.disabled" has no archive ending left and ".jar" has no
    // name before it.
    for (const char* yes : {"a.jar", "b.zip", "c.jar.disabled", "d.zip.disabled"}) EXPECT_TRUE(is_shared_archive(yes)) << yes;
    for (const char* no : {"optionsshaders.txt", "pack", ".jar", "a.jar.old", "a.disabled", "x.JAR.txt"})
        EXPECT_FALSE(is_shared_archive(no)) << no;
}

TEST(ResourceStoreRecords, IndexDocumentReadsAndWritesByItsTables) {
    // An empty object is a valid index: the version falls back to 2 and the tables are empty.
    const auto fresh = json::from_text<StoreIndex>("{}");
    EXPECT_EQ(fresh.version, 2u);
    EXPECT_TRUE(fresh.resources.empty());

    // A resource without a file name is refused as a whole, and so is a domain in the wrong case;
    // nothing is filled in by guesswork.
    EXPECT_THROW(json::from_text<StoreIndex>(R"({"resources":{"ab":{"domain":"mods","size":1}}})"), json::Error);
    EXPECT_THROW(json::from_text<StoreIndex>(R"({"resources":{"ab":{"domain":"Mods","size":1,"file_name":"a"}}})"),
                 json::Error);
    // The version must be a whole number that is not negative.
    EXPECT_THROW(json::from_text<StoreIndex>(R"({"version":-1})"), json::Error);
    EXPECT_THROW(json::from_text<StoreIndex>(R"({"version":1.5})"), json::Error);

    // Reading is lenient where nothing is lost: the unknown "extra" is dropped and the repeated
    // pin collapses, since pins are sets. Version 1 stays 1 when written back, missing optional
    // fields come out as null and missing tables as empty ones.
    const auto old = json::from_text<StoreIndex>(
        R"({"version":1,"extra":true,"resources":{"ab":{"domain":"mods","size":3,"file_name":"a.jar","source":"modrinth"}},)"
        R"("pins":{"snapshot:k:1":["ab","ab"]},"migrated":["/g/mods:"]})");
    EXPECT_EQ(old.version, 1u);
    EXPECT_EQ(old.pins.at("snapshot:k:1"), DigestSet{"ab"});
    EXPECT_EQ(json::to_text(old),
              R"({"version":1,"resources":{"ab":{"domain":"mods","size":3,"file_name":"a.jar","source":"modrinth",)"
              R"("project_id":null,"version_id":null,"icon_url":null,"website_url":null}},"uris":{},"snapshots":{},)"
              R"("pins":{"snapshot:k:1":["ab"]},"migrated":["/g/mods:"]})");

    // The same document in array form goes by position: version, resources, uris, snapshots, then
    // the rest. The array may stop early, and tables past its end, here pins and migrated, are
    // left empty.
    const auto arrays = json::from_text<StoreIndex>(R"([1,{"ab":["resourcepacks",4,"p.zip"]},{},{"/g/mods:a.jar":["ab",4,7]}])");
    EXPECT_EQ(arrays.version, 1u);
    EXPECT_EQ(arrays.resources.at("ab").domain, Domain::ResourcePacks);
    EXPECT_EQ(arrays.snapshots.at("/g/mods:a.jar"), (IndexedFile{"ab", 4, 7}));
    EXPECT_TRUE(arrays.migrated.empty());
}

// Opening a root whose "index.json" holds each of these.
class StoreOpening : public testing::ResourceStoreTest {};

TEST_F(StoreOpening, EachIndexFormGivesItsOutcome) {
    const std::string digest = std::string(40, 'a');
    // A snapshot whose manifest names two mods, one without mods, one without a manifest.
    const fs::path area = config::folders::FILE_UTIL->launcher_dir / "snapshots" / ("k-" + tmp.path().filename().string());
    write_file(area / "s1" / "manifest.json", R"({"id":"s1","mod_manifest":[{"sha1":"11"},{"sha1":"22"}]})");
    write_file(area / "s2" / "manifest.json", R"({"mod_manifest":[]})");
    fs::create_directories(area / "s3");
    const std::string pin_key = "snapshot:" + area.filename().string() + ":s1";

    struct Case {
        std::string name;
        std::optional<std::string> index;
        // Set alone, the index comes from a newer version and the store stays degraded, leaving
        // the file as it is. Set together with `set_aside`, the index was unreadable and the store
        // recovers by rebuilding it.
        bool degraded;
        bool set_aside;
    };
    // The version is judged before the tables: "version-3" has a string for its resources and
    // still counts as newer, not as damaged. 18446744073709551616 is 2^64, one more than a 64-bit
    // integer holds, and must be treated as newer too.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, false, false},
        {"empty-object", "{}", false, false},
        {"truncated", R"({"version":2,"resources":{"ab)", true, true},
        {"wrong-shape", R"({"resources":{"ab":{"domain":"mods"}}})", true, true},
        {"version-1", R"({"version":1,"uris":{"http://x":"ab"}})", false, false},
        {"version-3", R"({"version":3,"resources":"whatever"})", true, false},
        {"version-3-readable", R"({"version":3,"uris":{"http://z":"ef"}})", true, false},
        {"version-beyond-64-bits", R"({"uris":{},"version":18446744073709551616})", true, false},
        {"array", R"([2,{},{"http://y":"cd"}])", false, false},
    };
    testing::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path r = tmp / "roots" / c.name;
        // The blob is there before the root is opened, so a rebuild has something to list.
        write_file(store_path_in(r, Domain::Mods, digest), "blob");
        if (c.index) write_file(r / "index.json", *c.index);
        auto store = opened_store(r);
        ASSERT_TRUE(store);
        // Other spellings of the path must give the very same object; two stores on one root would
        // each keep an index of their own and overwrite the other's.
        EXPECT_EQ(opened_store(r.string() + "/"), store);
        EXPECT_EQ(opened_store(r / "."), store);

        bool corrupt = false;
        for (const auto& e : fs::directory_iterator(r))
            corrupt = corrupt || e.path().filename().string().starts_with("index.json.corrupt-");
        // The damaged file is kept under a new name, matched by its beginning because the ending
        // varies.
        EXPECT_EQ(corrupt, c.set_aside);
        if (c.degraded && !c.set_aside) {
            EXPECT_TRUE(store->degraded.load());
            const std::string version = c.name == "version-beyond-64-bits" ? "18446744073709551616" : "3";
            // The root has been opened three times by now, yet the refusal is logged once. The
            // version is printed in full, even where it does not fit 64 bits.
            EXPECT_EQ(logs.matching("Store index " + text::quoted(r / "index.json") + " was written at version " + version +
                                    "; refusing to touch it")
                          .size(),
                      1u);
            // Neither a new pin nor a forced flush may reach the file: setting `dirty` by hand
            // makes sure the flush has a reason to write, and the bytes must still match.
            DomainStore{StoreContext::over(store), Domain::Mods}.pin_all("snapshot:x:y", {"ab"});
            store->dirty.store(true);
            store->flush();
            EXPECT_EQ(read_file(r / "index.json"), *c.index);
            continue;
        }
        if (c.set_aside) {
            // The rebuild lists the blobs and takes the pins of the manifests.
            ASSERT_TRUE(eventually([&] { return !store->degraded.load(); }));
            // The rebuilt index is written under the index lock.
            { const auto held = store->index.lock(); }
            const auto rebuilt = json::from_text<StoreIndex>(read_file(r / "index.json"));
            ASSERT_TRUE(rebuilt.resources.contains(digest));
            // The original name was known only to the lost index, so the digest stands in for it.
            // The size is taken from the blob, 4 bytes for "blob".
            EXPECT_EQ(rebuilt.resources.at(digest).file_name, digest);
            EXPECT_EQ(rebuilt.resources.at(digest).size, 4u);
            EXPECT_EQ(rebuilt.pins.at(pin_key), (DigestSet{"11", "22"}));
            // A manifest that names no mods yields no pin entry at all.
            EXPECT_FALSE(rebuilt.pins.contains("snapshot:" + area.filename().string() + ":s2"));
            continue;
        }
        EXPECT_FALSE(store->degraded.load());
        // Opening alone does not create an index file.
        if (!c.index) {
            EXPECT_FALSE(fs::exists(r / "index.json"));
        }
        if (c.name == "version-1") {
            // Pinning nothing still records the key with an empty set and writes the index out,
            // which shows that a version 1 file is saved as version 1 with its uris intact.
            DomainStore{StoreContext::over(store), Domain::Mods}.pin_all("snapshot:x:y", {});
            const auto written = json::from_text<StoreIndex>(read_file(r / "index.json"));
            EXPECT_EQ(written.version, 1u);
            EXPECT_EQ(written.uris.at("http://x"), "ab");
            EXPECT_TRUE(written.pins.at("snapshot:x:y").empty());
            store->unpin_exact("snapshot:absent");
            EXPECT_FALSE(json::from_text<StoreIndex>(read_file(r / "index.json")).pins.contains("snapshot:absent"));
        }
        if (c.name == "array") {
            EXPECT_EQ(store->index.lock()->uris.at("http://y"), "cd");
        }
    }
    // The base fixture's temporary folder does not contain this area, so it is removed by hand.
    fs::remove_all(area);
}

// An index of many megabytes goes out in pieces and comes back whole.
TEST_F(StoreOpening, ABigIndexIsWrittenAndReadBackWhole) {
    StoreIndex index;
    index.version = 2;
    for (int i = 0; i < 12000; ++i) {
        // Pads the number with zeros to 40 hex digits, the length of a SHA-1: 255 becomes 38 zeros
        // followed by ff.
        const std::string digest = fmt::format("{:040x}", i);
        // The quote needs escaping and the accented letter takes two bytes, so a piece boundary
        // that split either of them wrongly would show in the comparison below.
        index.resources[digest] = ResourceMeta{Domain::Mods, static_cast<std::uint64_t>(i), fmt::format("m\"{}\u00e9.jar", i),
                                               "modrinth", std::nullopt, "v" + std::to_string(i), std::nullopt,
                                               std::nullopt};
        index.snapshots[fmt::format("/g/i{}/mods:m{}.jar", i % 40, i)] = IndexedFile{digest, 7, 1700000000000u + i};
        index.uris[fmt::format("https://cdn.example/{}.jar", i)] = digest;
    }
    index.pins["snapshot:k:1"] = {fmt::format("{:040x}", 1)};
    index.migrated = {"/g/i1/mods:"};
    const fs::path r = tmp / "big";
    Store::persist(r, index);
    const std::string text = read_file(r / "index.json");
    // Guards the test itself: the text must exceed 3 MiB (3145728 bytes), or writing in pieces
    // would hardly be exercised.
    ASSERT_GT(text.size(), 3u << 20);
    // The pieces must add up to exactly what serialising the index in one go gives.
    EXPECT_EQ(text, json::to_text(index));
    EXPECT_FALSE(fs::exists(r / "index.json.tmp"));

    const auto store = opened_store(r);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->degraded.load());
    // Each statement takes the index lock and lets it go at its end, so the next one can take it
    // again.
    EXPECT_EQ(store->index.lock()->resources, index.resources);
    EXPECT_EQ(store->index.lock()->snapshots, index.snapshots);
    EXPECT_EQ(store->index.lock()->uris, index.uris);
    EXPECT_EQ(store->index.lock()->pins, index.pins);
    EXPECT_EQ(store->index.lock()->migrated, index.migrated);
}

// A child process locks both roots the folder could use, and the parent then tries to open and
// place. Two pipes keep the order: the child reports on `ready` once it holds the locks, and keeps
// them until the parent closes `release`.
TEST_F(StoreOpening, ARootHeldBySecondProcessIsLoggedAndPlacementsArePlainCopies) {
    use_installations({"A"});
    // The primary root and the fallback beside the game directory, both held.
    const fs::path roots[] = {root(), installs / ".wrenfold-store"};
    // The folders must exist before the fork, as the child creates only the lock files inside
    // them.
    for (const auto& r : roots) fs::create_directories(r);
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    // The child only makes system calls: nothing that may wait on a lock
    // another thread held at the fork.
    const std::string locks[] = {(roots[0] / "index.lock").string(), (roots[1] / "index.lock").string()};
    const pid_t child = fork();
    if (child == 0) {
        ::close(release[1]);
        ::close(ready[0]);
        // LOCK_NB makes the child leave with status 1 when a lock is taken, instead of waiting.
        // Its end of `ready` closes with it, so the parent's read returns 0 and the test fails
        // without hanging.
        for (const auto& lock : locks) {
            const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(1);
        }
        // After sending its byte the child blocks in the read until the parent closes the other
        // end. That end of file arrives only because the child closed its own copy of release[1]
        // first.
        char c = 'x';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        // _exit skips the exit handlers and static destructors copied from the parent. The locks
        // go when the process ends.
        _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);

    testing::LogCapture logs;
    EXPECT_EQ(opened_store(root()), nullptr);
    const auto held = logs.matching("the resource store at " + root().string() + " is held by another process");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].level, spdlog::level::err);
    EXPECT_EQ(held[0].target, "installation::resource_store");

    write_file(tmp / "a.jar", "jar bytes");
    const fs::path dest = installs / "A" / "mods" / "a.jar";
    // With neither root available the placement must still succeed, as a copy with a link count of
    // 1.
    EXPECT_EQ(place(PlacementSource::from_path(tmp / "a.jar"), dest, Domain::Mods), Placement::verbatim());
    EXPECT_EQ(read_file(dest), "jar bytes");
    EXPECT_EQ(stat_of(dest).st_nlink, 1u);

    ::close(release[1]);
    // The pipe is closed before waiting, or parent and child would wait for each other. Waiting
    // for the child's end makes sure its locks are gone before the root is opened again.
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Once the other process is gone the root opens.
    EXPECT_NE(opened_store(root()), nullptr);
}

TEST_F(StoreOpening, KnownRootsDropVanishedRegisteredOnes) {
    const fs::path gone = tmp / "gone" / ".wrenfold-store";
    const fs::path kept = tmp / "kept" / ".wrenfold-store";
    fs::create_directories(kept);
    // Registering does not ask for the directory to exist; `gone` is never created and is weeded
    // out only when the roots are listed.
    ASSERT_TRUE(register_store_root(gone));
    ASSERT_TRUE(register_store_root(kept));
    testing::LogCapture logs;
    const auto roots = known_store_roots();
    // The primary root comes first in the list, ahead of the registered ones.
    EXPECT_EQ(roots.front(), root());
    EXPECT_NE(std::find(roots.begin(), roots.end(), kept), roots.end());
    EXPECT_EQ(std::find(roots.begin(), roots.end(), gone), roots.end());
    EXPECT_EQ(logs.matching("Dropping resource store \"" + gone.string() + "\": the directory is gone").size(), 1u);
    // The vanished root is also taken out of the registry file, so a later listing does not meet
    // it again.
    EXPECT_EQ(read_file(StoreRegistry::get_file_path()).find(gone.string()), std::string::npos);
}

TEST_F(StoreOpening, BlobsAreFilesTwoLevelsDownFollowingLinks) {
    const fs::path d = tmp / "mods";
    write_file(d / "ab" / "abc", "12345");
    // Lies directly in the domain folder, one level too high to be a blob, and must be passed
    // over.
    write_file(d / "flat", "x");
    write_file(tmp / "target", "123");
    fs::create_directories(d / "cd");
    // The link is followed, so the size reported is the 3 bytes of its target. The dangling one
    // beside it has nothing to stat and is left out without an error.
    fs::create_symlink(tmp / "target", d / "cd" / "cde");
    fs::create_symlink(tmp / "missing", d / "cd" / "dangling");
    std::map<std::string, off_t> files;
    for_each_blob(d, [&](int, std::string_view name, const struct stat& st) { files[std::string(name)] = st.st_size; });
    EXPECT_EQ(files, (std::map<std::string, off_t>{{"abc", 5}, {"cde", 3}}));
}

}  // namespace
}  // namespace wrenfold::installation::resource_store
