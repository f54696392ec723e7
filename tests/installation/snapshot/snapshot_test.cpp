/*
 * Runs the snapshot code against real folders: naming, records, creating, listing, pruning,
 * deleting and the offers to roll back. A snapshot is a folder named by its id, holding a
 * manifest.json and, for what is copied, a files folder; mods may instead be references into the
 * shared resource store, held there by a pin. One pending.json per installation sits beside those
 * folders and names the snapshot a rollback would use, so pruning, dismissing and offering depend
 * on both. Tests either take a real snapshot of a made-up game or write bare manifests, which is
 * enough where just the listing or the offers matter.
 */
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cancellation/cancellation.hpp"
#include "installation/resource_store/records.hpp"
#include "installation/snapshot/create.hpp"
#include "installation/snapshot/dir_key.hpp"
#include "installation/snapshot/fixture.hpp"
#include "installation/snapshot/pending.hpp"
#include "ipc/invoke.hpp"
#include "platform/json/indent.hpp"
#include "support/http/run.hpp"
#include "support/log_capture.hpp"

namespace wrenfold::installation::snapshot {
namespace {

namespace fs = std::filesystem;
namespace rs = resource_store;
using testing::read_file;
using testing::write_file;

using testing::sha1_of;

// A key is the id made fit for a file name, then a hyphen and eight hex digits that depend on the
// id as it was given. In these examples dots, slashes and the exclamation mark become underscores,
// while spaces, hyphens and parentheses stay, so "(Test) - x!" turns into "(Test) - x_" before its
// suffix. The exact values matter because the keys name folders and pins: another result would no
// longer find what is already on disk.
TEST(SnapshotRecords, DirKeysOfTheExamples) {
    const std::pair<std::string, std::string> cases[] = {
        {"a", "a-e40c292c"},
        {"", "-811c9dc5"},
        {"Fabric 1.20.1", "Fabric 1_20_1-4235fbfc"},
        {"/home/u/games/pack", "_home_u_games_pack-ff439bcf"},
        {"(Test) - x!", "(Test) - x_-1adf19fc"},
    };
    for (const auto& [id, key] : cases) EXPECT_EQ(dir_key(id), key) << id;
    // The readable part is kept byte for byte for letters outside ASCII; the suffix is left open
    // here, since the point is what survives in front of it.
    EXPECT_TRUE(dir_key("Ünïcode Pack").starts_with("Ünïcode Pack-"));
    EXPECT_TRUE(dir_key("Пак ٣").starts_with("Пак ٣-"));  // letters and digits of any script
    // The outer space is dropped from the readable part, so "x" and " x" both begin with "x-". The
    // suffix is what keeps the two installations from sharing a folder, which means it must come
    // from the untrimmed id.
    EXPECT_NE(dir_key("x"), dir_key(" x"));
    EXPECT_TRUE(dir_key(" x").starts_with("x-"));
    // The pin carries the folder key instead of the raw id, followed by the snapshot id, so pins
    // of one installation share a prefix that can be searched for.
    EXPECT_EQ(pin_key("Fabric 1.20.1", "1718000000000"), "snapshot:Fabric 1_20_1-4235fbfc:1718000000000");
}

// Reading is lenient about what can be left out and strict about the rest. An unknown key such as
// "extra" is passed over, and absent optional keys fall back to empty values, but a missing
// "reason" or an "id" given twice makes the whole record unreadable. Listing relies on that
// exception to tell a usable snapshot from a damaged one.
TEST(SnapshotRecords, MissingKeysTakeTheirDefaultsOrMakeTheRecordUnreadable) {
    const auto s = json::from_text<Snapshot>(
        R"({"id":"1","installation_id":"i","created_at":5,"reason":"r","version":"1.20","version_type":"release","extra":1})");
    EXPECT_EQ(s.label, std::nullopt);
    EXPECT_EQ(s.modloader, std::nullopt);
    EXPECT_FALSE(s.includes_saves);
    EXPECT_EQ(s.size_bytes, 0u);
    EXPECT_TRUE(s.captured.empty());
    EXPECT_TRUE(s.mod_manifest.empty());
    EXPECT_ANY_THROW(json::from_text<Snapshot>(
        R"({"id":"1","installation_id":"i","created_at":5,"version":"1.20","version_type":"release"})"));
    EXPECT_ANY_THROW(json::from_text<Snapshot>(
        R"({"id":"1","id":"2","installation_id":"i","created_at":5,"reason":"r","version":"1.20","version_type":"release"})"));
    // In a manifest entry the hash may be absent and reads as empty, whereas "stored" has no
    // default: without it nobody could tell whether the bytes lie in the store or in the snapshot.
    EXPECT_EQ(json::from_text<ManifestEntry>(R"({"path":"a.jar","size":1,"mtime_ms":2,"stored":false})").sha1, "");
    EXPECT_ANY_THROW(json::from_text<ManifestEntry>(R"({"path":"a.jar","sha1":"","size":1,"mtime_ms":2})"));
}

// The same record has two spellings: compact for the interface and indented by two spaces for
// files. Both write an empty optional as null instead of leaving the key out, so a reader sees the
// full set of keys.
TEST(SnapshotRecords, FilesAreIndentedWithNullsAndTheInterfaceIsCompact) {
    PendingRollback p{"inst", "Inst", "17-1", "Pack", "1.0", std::nullopt, 42, std::nullopt, std::nullopt};
    EXPECT_EQ(json::to_text(p),
              R"({"installation_id":"inst","installation_name":"Inst","snapshot_id":"17-1","modpack_name":"Pack",)"
              R"("from_version":"1.0","to_version":null,"applied_at":42,"crashed_at":null,"failure":null})");
    EXPECT_EQ(json::to_indented_text(p),
              "{\n  \"installation_id\": \"inst\",\n  \"installation_name\": \"Inst\",\n  \"snapshot_id\": \"17-1\",\n"
              "  \"modpack_name\": \"Pack\",\n  \"from_version\": \"1.0\",\n  \"to_version\": null,\n"
              "  \"applied_at\": 42,\n  \"crashed_at\": null,\n  \"failure\": null\n}");
    // Mostly default values on purpose: the empty label and the empty list have to show up in the
    // text as null and [], and the text must read back into an equal record.
    Snapshot s;
    s.id = "1";
    s.mod_manifest.push_back({"a.jar", "ab", 1, 2, true});
    const std::string text = json::to_indented_text(s);
    EXPECT_NE(text.find("\n  \"label\": null,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  \"captured\": [],\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  \"mod_manifest\": [\n    {\n      \"path\": \"a.jar\",\n"), std::string::npos) << text;
    EXPECT_EQ(json::from_text<Snapshot>(text), s);
}

// The set starts with five fixed folders, then saves if asked for, then the first path component
// of each extra in the order given. A component already present adds nothing, so "mods/a.jar"
// leaves the set alone, and "/shaderpacks/s.zip" yields "shaderpacks" despite its leading slash.
// "./x", "../y" and the empty string are dropped, which keeps the capture inside the game folder.
TEST(SnapshotRecords, CaptureSets) {
    const std::vector<std::string> extra{"mods/a.jar", "config/x.toml", "resourcepacks/p.zip", "/shaderpacks/s.zip",
                                         "./x", "../y", "saves/w/level.dat", ""};
    using V = std::vector<std::string>;
    // "saves/w/level.dat" is among the extras, yet saves stay out: an extra cannot bring them in
    // when the flag is off.
    EXPECT_EQ(capture_set(extra, false), (V{"mods", "config", "defaultconfigs", "kubejs", "scripts", "resourcepacks", "shaderpacks"}));
    EXPECT_EQ(capture_set(extra, true),
              (V{"mods", "config", "defaultconfigs", "kubejs", "scripts", "saves", "resourcepacks", "shaderpacks"}));
    // Names are compared with their case, so "Mods" joins beside "mods". Backslashes separate
    // components as slashes do, giving "x" for "\x\y"; "//" has no component at all, and a plain
    // top-level file counts as its own.
    EXPECT_EQ(capture_set({"Mods/a.jar", "\\x\\y", "//", "options.txt"}, false),
              (V{"mods", "config", "defaultconfigs", "kubejs", "scripts", "Mods", "x", "options.txt"}));
}

// Shared helpers over the fixture's temporary game and its installation id; take() goes through
// the real creation, fake() writes just what listing and pruning read.
class Snapshots : public testing::SnapshotTest {
  protected:
    // Blocks until the creating coroutine is done, and lets its exception through, which the
    // failure tests below catch.
    Snapshot take(bool saves = false, std::vector<std::string> extra = {}) {
        return testing::http::run(create({id, "modpack_update", "before 2.0", saves, std::move(extra)}));
    }
    // A snapshot folder with a manifest of its own.
    void fake(const std::string& sid, std::uint64_t created_at) {
        // The creation time is set apart from the id, so order by time can be tested separately
        // from order by name. No files folder and no pin come with it.
        write_file(snapshot_dir(id, sid) / "manifest.json", json::to_indented_text(testing::plain_snapshot(id, sid, created_at)));
    }
    // Ids in the order the listing returns them; the tests compare that order, so it must not be
    // sorted here.
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (const auto& s : list_blocking(id)) out.push_back(s.id);
        return out;
    }
};

// With linking on, mods are hashed into the store and the snapshot keeps a list of digests, while
// other captured folders are copied into it. The pin is what ties the two together: it names the
// blobs this snapshot needs, so a sweep can tell they are in use.
TEST_F(Snapshots, WithTheStoreModsArePinnedReferencesAndTheRestIsCopied) {
    make_game();
    const Snapshot s = take(false, {"resourcepacks/p.zip"});
    const fs::path dir = snapshot_dir(id, s.id);
    EXPECT_TRUE(is_snapshot_id(s.id)) << s.id;
    EXPECT_EQ(s.installation_id, id);
    EXPECT_EQ(s.captured, (std::vector<std::string>{"mods", "config", "defaultconfigs", "kubejs", "scripts", "resourcepacks"}));
    EXPECT_EQ(s.mods_count, 1u);  // a.jar: not sub/b.jar, X.JAR nor the folder dir.jar
    EXPECT_EQ(s.version, "1.20.1");
    ASSERT_TRUE(s.modloader);
    EXPECT_EQ(s.modloader->version, "0.15.0");
    ASSERT_TRUE(s.linked_modpack);
    EXPECT_EQ(s.label, "before 2.0");

    std::map<std::string, ManifestEntry> entries;
    for (const auto& e : s.mod_manifest) entries[e.path] = e;
    // The manifest covers four files although mods_count is 1: the count takes jars directly in
    // mods with a lower-case ending, but a restore needs everything below the folder, nested files
    // included.
    ASSERT_EQ(entries.size(), 4u);
    for (const auto& [path, bytes] : std::map<std::string, std::string>{
             {"a.jar", "jar-a"}, {"sub/b.jar", "jar-bb"}, {"X.JAR", "upper"}, {"dir.jar/inner.txt", "in"}}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(entries.count(path));
        EXPECT_TRUE(entries[path].stored);
        EXPECT_EQ(entries[path].sha1, sha1_of(bytes));
        EXPECT_EQ(entries[path].size, bytes.size());
        EXPECT_GT(entries[path].mtime_ms, 0u);
        // The blob is looked up by the digest of its content, which shows that the bytes really
        // reached the store and not just the manifest.
        EXPECT_TRUE(fs::is_regular_file(rs::store_path_in(root(), rs::Domain::Mods, sha1_of(bytes))));
    }
    // A copy here as well would store the same bytes twice.
    EXPECT_FALSE(fs::exists(dir / "files" / "mods"));
    // Referenced bytes count as well as copied ones: 4 for the copied "x=1" and "y", plus 5 + 6 +
    // 5 + 2 = 18 for the four mods, 22 together. The 6 bytes of the modpack lock file checked
    // below are left out of the sum.
    EXPECT_EQ(s.size_bytes, std::string("x=1y").size() + std::string("jar-ajar-bbupperin").size());
    EXPECT_EQ(tree(dir / "files" / "config"), tree(game_dir() / "config"));
    EXPECT_FALSE(fs::exists(dir / "files" / "saves"));
    EXPECT_EQ(read_file(dir / "files" / ".wrenfold-modpack.json"), "lock-1");

    {
        // The inner block lets go of the index lock before the snapshot code is called again.
        auto store = rs::opened_store(root());
        const auto index = store->index.lock();
        const auto it = index->pins.find(pin_key(id, s.id));
        ASSERT_NE(it, index->pins.end());
        EXPECT_EQ(it->second, (rs::DigestSet{sha1_of("jar-a"), sha1_of("jar-bb"), sha1_of("upper"), sha1_of("in")}));
    }
    // The returned record, the file on disk and what the listing reads must agree exactly; a field
    // filled in after the manifest was written would show up here.
    EXPECT_EQ(read_file(dir / "manifest.json"), json::to_indented_text(s));
    EXPECT_EQ(list_blocking(id), std::vector<Snapshot>{s});
}

// With linking off, the mods tree is copied like any other folder and the manifest stays empty, so
// an empty manifest does not mean there were no mods: mods_count is still 1.
TEST_F(Snapshots, WithoutTheStoreModsAreCopiedWholeAndSavesWhenAsked) {
    {
        // Held in a block of its own, so the settings are unlocked again by the time the snapshot
        // is taken.
        auto settings = config::common_config::COMMON_CONFIG->lock();
        settings->link_resources = false;
    }
    make_game();
    const Snapshot s = take(true);
    const fs::path files = snapshot_dir(id, s.id) / "files";
    EXPECT_TRUE(s.mod_manifest.empty());
    EXPECT_TRUE(s.includes_saves);
    EXPECT_EQ(s.mods_count, 1u);
    EXPECT_EQ(tree(files / "mods"), tree(game_dir() / "mods"));
    EXPECT_EQ(tree(files / "saves"), tree(game_dir() / "saves"));
    // A file at the top of the game folder is captured when an extra names it, and none was given.
    EXPECT_FALSE(fs::exists(files / "options.txt"));
}

// An id is the time in milliseconds, and a folder that exists already pushes it to "-1", then
// "-2". Waiting for a real collision would be a matter of luck, so the test occupies the first two
// names for a stretch of time and expects the third.
TEST_F(Snapshots, IdsTakenInOneMillisecondGetACounter) {
    make_game();
    // Every id of a coming second taken twice already. The window lies ahead
    // of the clock, so however slowly the folders are made, the snapshot is
    // taken inside it; a fill that overran the window tries further ahead.
    constexpr std::uint64_t kWindow = 1000;
    std::uint64_t lead = 1000;
    // The lead grows fourfold after each miss: 1, 4, 16 and 64 seconds. A slow disk thus gets more
    // time to make its 2000 folders before the window opens.
    for (int attempt = 0; attempt < 4; ++attempt, lead *= 4) {
        const std::uint64_t from = now_ms() + lead;
        for (std::uint64_t t = from; t < from + kWindow; ++t) {
            fs::create_directories(installation_root(id) / std::to_string(t));
            fs::create_directories(installation_root(id) / (std::to_string(t) + "-1"));
        }
        const std::uint64_t filled = now_ms();
        // If the clock has already reached the window, it may have passed part of it while folders
        // were still being made, so this attempt proves nothing.
        if (filled >= from) continue;
        // A sleep may last longer than asked; the window's full second is the slack for that and
        // for the work before the id is chosen.
        std::this_thread::sleep_for(std::chrono::milliseconds(from - filled));
        const Snapshot s = take();
        ASSERT_TRUE(s.id.ends_with("-2")) << s.id;
        // Cuts off the two characters of "-2", leaving the milliseconds, which must lie in the
        // window: otherwise the suffix would have come from some other collision.
        const std::uint64_t t = std::stoull(s.id.substr(0, s.id.size() - 2));
        EXPECT_GE(t, from);
        EXPECT_LT(t, from + kWindow);
        return;
    }
    FAIL() << "the folders could not be made ahead of the clock";
}

// A dangling link is found in the mods folder but has no bytes to store or copy. Skipping it would
// give a snapshot that silently lacks a mod, so creation fails as a whole, names the file by its
// path within the game and takes back what it had begun.
TEST_F(Snapshots, AModNeitherStoredNorCopiedFailsTheSnapshotAndLeavesNothing) {
    make_game();
    fs::create_symlink(tmp / "nowhere.jar", game_dir() / "mods" / "broken.jar");
    try {
        take();
        FAIL() << "the snapshot succeeded";
    } catch (const Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Failed to back up mods/broken.jar: ")) << e.what();
    }
    // Neither a half-made folder nor a pin may stay behind: the folder could be mistaken for a
    // snapshot, and the pin would hold blobs for a snapshot that does not exist.
    EXPECT_TRUE(tree(installation_root(id)).empty());
    auto store = rs::opened_store(root());
    const auto index = store->index.lock();
    for (const auto& [key, set] : index->pins) EXPECT_FALSE(key.starts_with(pin_prefix(id))) << key;
}

// A link to a folder is refused, unlike a link to a file, whose bytes are copied. The error names
// the captured folder, config, instead of the link itself.
TEST_F(Snapshots, ACapturedFolderHoldingALinkToAFolderFailsTheBackUp) {
    make_game();
    fs::create_directories(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", game_dir() / "config" / "linked");
    try {
        take();
        FAIL() << "the snapshot succeeded";
    } catch (const Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Failed to back up config: ")) << e.what();
    }
    EXPECT_TRUE(tree(installation_root(id)).empty());
}

// copy_tree returns the bytes it copied, and permissions travel along: a script must stay
// executable and a file for the owner alone must not become readable to others.
TEST_F(Snapshots, ACopiedTreeKeepsModesAndSizesAndRefusesWhatIsNoFile) {
    const fs::path from = tmp / "tree";
    write_file(from / "run.sh", "#!/bin/sh\n");
    write_file(from / "a" / "b" / "secret.txt", "s3");
    write_file(from / "a" / "empty", "");
    write_file(tmp / "target.txt", "linked bytes");
    fs::create_symlink(tmp / "target.txt", from / "a" / "link.txt");
    fs::permissions(from / "run.sh", fs::perms(0755));
    fs::permissions(from / "a" / "b" / "secret.txt", fs::perms(0600));
    const std::uint64_t copied = copy_tree(from, tmp / "copy");
    // The script has 10 bytes, secret.txt 2, the empty file 0 and the link 12, since a link to a
    // file is counted and copied as the bytes it points to.
    EXPECT_EQ(copied, 10u + 2u + 0u + 12u);
    EXPECT_EQ(tree(tmp / "copy"), (std::map<std::string, std::string>{{"a", "d"},
                                                                     {"a/b", "d"},
                                                                     {"a/b/secret.txt", "f:s3"},
                                                                     {"a/empty", "f:"},
                                                                     {"a/link.txt", "f:linked bytes"},
                                                                     {"run.sh", "f:#!/bin/sh\n"}}));
    EXPECT_EQ(fs::status(tmp / "copy" / "run.sh").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(tmp / "copy" / "a" / "b" / "secret.txt").permissions(), fs::perms(0600));

    // A pipe is no file: refused at once, never waited on.
    ASSERT_EQ(::mkfifo((from / "a" / "pipe").c_str(), 0644), 0);
    EXPECT_THROW(copy_tree(from, tmp / "copy2"), fs::filesystem_error);
}

// Order comes from created_at. The folders 200 and 200-1 share a time, so their order is left open
// and they are compared as a set, while 300 and 100 have fixed places.
TEST_F(Snapshots, ListingIsNewestFirstAndSkipsWhatCannotBeRead) {
    fake("100", 100);
    fake("300", 300);
    fake("200-1", 200);
    fake("200", 200);
    // Three things that are no snapshot: a manifest lacking required keys, a folder without a
    // manifest, and the pending file that lives among the folders. One bad entry must not cost the
    // user the rest of the list.
    write_file(installation_root(id) / "400" / "manifest.json", R"({"id":"400"})");
    fs::create_directories(installation_root(id) / "500");
    write_file(installation_root(id) / "pending.json", "{}");
    const auto ids = listed();
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], "300");
    EXPECT_EQ((std::set<std::string>{ids[1], ids[2]}), (std::set<std::string>{"200", "200-1"}));
    EXPECT_EQ(ids[3], "100");
    EXPECT_TRUE(list_blocking("no such installation").empty());

    // An installation without a game folder has saves of size 0 and is no error; with a single
    // 5-byte file below saves the answer is 5.
    const auto answer = ipc::invoke("installation_saves_size", R"({"id":"no such installation"})");
    EXPECT_EQ(answer.json, "0");
    write_file(game_dir() / "saves" / "w" / "level.dat", "12345");
    EXPECT_EQ(ipc::invoke("installation_saves_size", json::to_text(json::Value::object({{"id", json::Value::string(id)}}))).json, "5");
}

// The pending snapshot is set aside first, and the three newest of the others are kept beside it.
// With "4" pending, the others are 5, 3, 2 and 1, so 5, 3 and 2 stay along with 4 and just 1 goes.
// Counting the pending one among the three would remove 2 as well. A pending id without a
// snapshot, like "99", changes nothing.
TEST_F(Snapshots, PruningKeepsTheThreeNewestAndThePendingOne) {
    struct Case {
        std::optional<std::string> pending;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {std::nullopt, {"5", "4", "3"}},
        {"1", {"5", "4", "3", "1"}},
        {"4", {"5", "4", "3", "2"}},
        {"99", {"5", "4", "3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pending.value_or("none"));
        (void)paths::remove_tree(installation_root(id));
        for (int i = 1; i <= 5; ++i) fake(std::to_string(i), 1000 + i);
        if (c.pending) write_pending_blocking({id, "Inst", *c.pending, "Pack", {}, {}, 7, {}, {}});
        testing::http::run(prune(id));
        EXPECT_EQ(listed(), c.kept);
    }
}

// Snapshot 1 is the oldest and survives pruning just as long as the record names it. Dismissing
// must therefore remove the record before it prunes; the other way round, 1 would still be there
// afterwards.
TEST_F(Snapshots, DismissingClearsThePendingRecordAndPrunesItsSnapshot) {
    for (int i = 1; i <= 5; ++i) fake(std::to_string(i), 1000 + i);
    testing::http::run(write_pending({id, "Inst", "1", "Pack", "1.0", "2.0", 7, {}, {}}));
    const auto read = testing::http::run(read_pending(id));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->to_version, "2.0");
    EXPECT_EQ(json::from_text<std::vector<PendingRollback>>(ipc::invoke("pending_modpack_rollbacks").json),
              std::vector<PendingRollback>{*read});

    const auto args = json::to_text(json::Value::object({{"id", json::Value::string(id)}}));
    const auto answer = ipc::invoke("dismiss_modpack_rollback", args);
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    EXPECT_EQ(answer.json, "null");
    EXPECT_FALSE(read_pending_blocking(id));
    EXPECT_EQ(listed(), (std::vector<std::string>{"5", "4", "3"}));
    EXPECT_EQ(ipc::invoke("pending_modpack_rollbacks").json, "[]");
}

// Offers are sorted by applied_at, so 20 comes before 10. The record of an installation that is
// not registered is left out although its 40 is the newest, and its broken text does not disturb
// the others.
TEST_F(Snapshots, PendingRecordsOfRegisteredInstallationsNewestFirst) {
    // Both offers need a readable snapshot behind them, or they would be withheld for that reason
    // instead.
    for (const auto& [owner, sid] : {std::pair{id, "1"}, std::pair{other, "2"}})
        write_file(snapshot_dir(owner, sid) / "manifest.json", json::to_indented_text(testing::plain_snapshot(owner, sid, 1)));
    write_pending_blocking({id, "A", "1", "Pack", {}, {}, 10, {}, {}});
    write_pending_blocking({other, "B", "2", "Pack", {}, {}, 20, 30, "crashed"});
    write_pending_blocking({"Removed " + id, "C", "3", "Pack", {}, {}, 40, {}, {}});
    write_file(installation_root("Removed " + id) / "pending.json", "{");  // and broken
    const auto all = all_pending_blocking();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].installation_id, other);
    EXPECT_EQ(all[0].failure, "crashed");
    EXPECT_EQ(all[1].installation_id, id);
    (void)paths::remove_tree(installation_root("Removed " + id));
}

// Writing reports failure by its result and does not throw, so a caller that ignores the result
// would believe an offer exists. Reading under the same obstacle gives no record, again without an
// exception.
TEST_F(Snapshots, AnOfferThatCannotBeWrittenSaysSo) {
    EXPECT_TRUE(write_pending_blocking({id, "A", "1", "Pack", {}, {}, 10, {}, {}}));
    (void)paths::remove_tree(installation_root(id));
    // A file where the installation's folder of snapshots goes: nothing can be written below it.
    write_file(installation_root(id), "not a folder");
    EXPECT_FALSE(write_pending_blocking({id, "A", "1", "Pack", {}, {}, 10, {}, {}}));
    EXPECT_FALSE(read_pending_blocking(id));
    (void)paths::remove_tree(installation_root(id));
}

// Each refusal has its own cause: snapshot 2 has a manifest that names another installation, 3
// does not parse, 4 does not exist, and "../1" is no id, so it must not be followed as a path.
TEST_F(Snapshots, OnlyASnapshotOfItsOwnWithAReadableManifestIsRestorable) {
    write_file(snapshot_dir(id, "1") / "manifest.json", json::to_indented_text(testing::plain_snapshot(id, "1", 1)));
    write_file(snapshot_dir(id, "2") / "manifest.json", json::to_indented_text(testing::plain_snapshot(other, "2", 1)));
    write_file(snapshot_dir(id, "3") / "manifest.json", "{");
    EXPECT_TRUE(is_restorable_blocking(id, "1"));
    EXPECT_FALSE(is_restorable_blocking(id, "2"));
    EXPECT_FALSE(is_restorable_blocking(id, "3"));
    EXPECT_FALSE(is_restorable_blocking(id, "4"));
    EXPECT_FALSE(is_restorable_blocking(id, "../1"));
}

// An offer the user accepts must be one that can be carried out, so the listing checks the
// snapshot behind each record and logs why it withholds one.
TEST_F(Snapshots, NoRollbackIsOfferedToASnapshotThatCannotBeRead) {
    const testing::LogCapture log;
    write_file(snapshot_dir(id, "1") / "manifest.json", json::to_indented_text(testing::plain_snapshot(id, "1", 1)));
    // Another installation's snapshot under this one's name is no snapshot of it.
    write_file(snapshot_dir(other, "2") / "manifest.json", json::to_indented_text(testing::plain_snapshot(id, "2", 1)));
    const std::pair<std::string, std::string> cases[] = {
        {"1", ""},                // readable: offered
        {"9", "missing"},         // no folder
        {"3", "{\"id\":"},      // damaged manifest
        {"../1", "not an id"},    // a name that is no snapshot id
    };
    for (const auto& [sid, damage] : cases) {
        SCOPED_TRACE(sid);
        // Damage that starts with a brace is written as the manifest; the other words merely
        // describe the case, and nothing is put on disk for them.
        if (damage.starts_with("{")) write_file(snapshot_dir(id, sid) / "manifest.json", damage);
        // Each turn replaces the record of the turn before, so one offer at most can come from
        // this installation; the other one's is refused every time.
        write_pending_blocking({id, "A", sid, "Pack", {}, {}, 10, {}, {}});
        write_pending_blocking({other, "B", "2", "Pack", {}, {}, 20, {}, {}});
        const auto all = all_pending_blocking();
        ASSERT_EQ(all.size(), damage.empty() ? 1u : 0u);
        if (damage.empty()) { EXPECT_EQ(all[0].snapshot_id, "1"); }
    }
    // Three damaged ones, and the other installation's at each of the four turns.
    EXPECT_EQ(log.matching("Not offering the rollback of").size(), 7u);
    // Each of these two reasons turns up once, so neither is the wording for the other
    // installation's mismatch, which occurs four times.
    EXPECT_EQ(log.matching("its manifest is invalid").size(), 1u);
    EXPECT_EQ(log.matching("its manifest cannot be read").size(), 1u);
}

// Deleting removes the folder and its pin, then starts a sweep that drops blobs no longer in use.
// While an operation is registered the sweep is skipped, because a download may have put a blob in
// the store before anything refers to it. The second deletion runs without such an operation, and
// the blob goes.
TEST_F(Snapshots, DeletingUnpinsAndItsSweepSparesBlobsWhileADownloadRuns) {
    make_game();
    const Snapshot first = take();
    // A second snapshot without mods, whose deletion sweeps once more.
    (void)paths::remove_tree(game_dir() / "mods");
    fs::create_directories(game_dir() / "mods");
    const Snapshot second = take();
    const fs::path blob = rs::store_path_in(root(), rs::Domain::Mods, sha1_of("jar-a"));
    // Aged before both deletions, so that in the first one the running download is what spares the
    // blob, not how recently it was written.
    age(blob, 3600);
    {
        const testing::LogCapture log;
        // Must stay in scope until the skipped sweep has been seen: the operation ends with this
        // object at the closing brace.
        auto op = cancellation::register_operation("download-1");
        const auto answer = ipc::invoke("delete_installation_snapshot",
                                        json::to_text(json::Value::object({{"id", json::Value::string(id)},
                                                                           {"snapshotId", json::Value::string(first.id)}})));
        ASSERT_TRUE(answer.ok()) << answer.error_text();
        EXPECT_FALSE(fs::exists(snapshot_dir(id, first.id)));
        {
            auto store = rs::opened_store(root());
            const auto index = store->index.lock();
            EXPECT_FALSE(index->pins.count(pin_key(id, first.id)));
            // A snapshot without mods still has an entry among the pins, and deleting its
            // neighbour must not touch it.
            EXPECT_TRUE(index->pins.count(pin_key(id, second.id)));
        }
        // The sweep is detached: it says when it has left this store alone.
        EXPECT_TRUE(eventually([&] {
            // Matched by this test's root, since a message about a different store would say
            // nothing about this blob.
            for (const auto& r : log.matching("Skipped resource store sweep at "))
                if (r.message.find(root().string()) != std::string::npos) return true;
            return false;
        }));
        EXPECT_TRUE(fs::exists(blob));
    }
    const auto args = json::to_text(json::Value::object(
        {{"id", json::Value::string(id)}, {"snapshotId", json::Value::string(second.id)}}));
    const auto answer = ipc::invoke("delete_installation_snapshot", args);
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    EXPECT_EQ(answer.json, "null");
    // Polled, because the command answers before its sweep has finished.
    EXPECT_TRUE(eventually([&] { return !fs::exists(blob); }));
    // A snapshot that is gone already is no failure.
    EXPECT_TRUE(ipc::invoke("delete_installation_snapshot", args).ok());
}

// An id becomes part of a path that is deleted or restored from, so both commands check its form
// before they look at the disk. Accepted ids are a number, or two numbers joined by one hyphen,
// which rules out "1-", "-1" and "1-2-3".
TEST_F(Snapshots, BadSnapshotIdsTouchNothing) {
    fake("1", 1);
    // The folder x really exists, so the id "x" is refused for its form and not because nothing is
    // found. The second keep.txt stands outside the installation's snapshots, to show that a path
    // leading upwards reached nothing.
    write_file(installation_root(id) / "x" / "keep.txt", "k");
    write_file(tmp / "x" / "keep.txt", "k");
    const auto before = tree(snapshots_root());
    for (const std::string bad : {"..", ".", "../../x", "1/2", "", "1-", "-1", "1-2-3", "x"}) {
        SCOPED_TRACE(bad);
        const auto args = json::to_text(json::Value::object(
            {{"id", json::Value::string(id)}, {"snapshotId", json::Value::string(bad)}}));
        for (const char* cmd : {"delete_installation_snapshot", "restore_installation_snapshot"}) {
            const auto answer = ipc::invoke(cmd, args);
            EXPECT_FALSE(answer.ok()) << cmd;
            EXPECT_EQ(answer.error_text(), "Invalid snapshot id") << cmd;
        }
    }
    EXPECT_EQ(tree(snapshots_root()), before);
    EXPECT_TRUE(fs::exists(tmp / "x" / "keep.txt"));
}

}  // namespace
}  // namespace wrenfold::installation::snapshot
