/*
 * Tests the version catalogue as a whole: lists are fetched from a local fake server, kept as
 * files in a temporary game folder, published as one shared catalogue, announced to the window and
 * read by commands. A list that fails to arrive is taken from the catalogue already published or
 * from its cache file, and several tests check which of the two was used. To tell sources apart,
 * the old cache and the fakes hold different data. The game path, origins, published catalogue and
 * main window are process-wide, so the fixture or the test has to set them before the call under
 * test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "api/version_list_repository/startup.hpp"
#include "api/version_list_repository/version_list_repository.hpp"
#include "catalogue_fakes.hpp"
#include "config/common_config.hpp"
#include "ipc/invoke.hpp"
#include "platform/runtime/task.hpp"
#include "support/eventually.hpp"
#include "support/http/environment.hpp"
#include "support/log_capture.hpp"
#include "support/recording_window.hpp"

namespace wrenfold::api::version_list_repository {
namespace {

namespace fs = std::filesystem;
using testing::http::Reply;

// Identifies one particular write of a file, so a rewrite with the same content is still noticed:
// replacing the file changes the inode, and writing in place moves the modification time.
struct FileStamp {
    ino_t inode;
    std::int64_t mtime_ns;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stamp(const fs::path& p) {
    // Zeroed first, because a failed stat is only recorded by EXPECT_EQ and the fields are still
    // read below.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Seconds are widened to 64 bits before the multiplication. For example, 2 s and 5 ns become
    // 2000000005.
    return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

const std::vector<std::string_view> kFiles{kMinecraftFile, kForgeFile, kFabricFile, kOptifineFile,
                                           kNeoforgeFile};

class Catalogue : public ::testing::Test {
  protected:
    // Both settings must be in place before any repository call, since the cache folder comes from
    // the game path and the requests go to the origins.
    void SetUp() override {
        wrenfold::config::common_config::COMMON_CONFIG->lock()->minecraft_settings.default_game_path =
            game_dir.path();
        fakes.point_origins();
    }
    // Runs before the members are destroyed, so the configuration stops naming the temporary
    // folder while that folder still exists.
    void TearDown() override {
        wrenfold::config::origins::reset();
        wrenfold::config::common_config::COMMON_CONFIG->lock()->minecraft_settings.default_game_path.reset();
    }

    template <class T>
    static T wait(boost::asio::awaitable<T> op) {
        // Blocks until the coroutine ends and lets its exception through to the test.
        return runtime::spawn(std::move(op)).wait();
    }
    // Chosen over the template for operations without a result, because a plain function wins over
    // an equally good template.
    static void wait(boost::asio::awaitable<void> op) { runtime::spawn(std::move(op)).wait(); }

    fs::path file(std::string_view name) const { return game_dir / "versions" / name; }

    // Fills the cache with lists that differ from the fakes' ones.
    void write_old_cache() const {
        // Version 0.9, and 9.9.9 for NeoForge, marks data from this cache. Finding either in a
        // result proves that it was not fetched.
        testing::write_file(
            file(kMinecraftFile),
            R"({"latest":{"release":"0.9","snapshot":"0.9"},"versions":[{"id":"0.9","type":"release",)"
            R"("url":"u","time":null,"sha1":null,"releaseTime":"t"}]})");
        testing::write_file(file(kForgeFile),
                            R"([{"minecraft_version":"0.9","recommended":null,"latest":"1",)"
                            R"("all_versions":["1"]}])");
        testing::write_file(file(kFabricFile), R"([{"version":"0.9","stable":true}])");
        testing::write_file(file(kOptifineFile),
                            R"([{"mcversion":"0.9","type":"t","patch":"p","filename":"f","forge":null}])");
        testing::write_file(file(kNeoforgeFile), R"(["9.9.9"])");
    }

    // The five cache files as read back.
    VersionsRepository on_disk() const {
        // Parses the files into the program's own types, so comparisons are by value and do not
        // depend on the JSON layout.
        VersionsRepository r;
        r.minecraft_versions =
            json::from_text<MinecraftVersionList>(testing::read_file(file(kMinecraftFile)));
        r.forge_versions = json::from_text<std::vector<ForgeVersion>>(testing::read_file(file(kForgeFile)));
        r.fabric_versions =
            json::from_text<std::vector<FabricVersion>>(testing::read_file(file(kFabricFile)));
        r.optifine_versions =
            json::from_text<std::vector<OptifineVersion>>(testing::read_file(file(kOptifineFile)));
        r.neoforge_versions =
            json::from_text<std::vector<std::string>>(testing::read_file(file(kNeoforgeFile)));
        return r;
    }

    testing::http::NetworkReset network;
    testing::TempDir game_dir{"game"};
    testing::CatalogueFakes fakes;
    testing::LogCapture logs;
};

// What the fakes' fixtures make of each list.
VersionsRepository fresh_lists() {
    VersionsRepository r;
    r.minecraft_versions =
        json::from_text<MinecraftVersionList>(testing::fixture("version_manifest_v2.json"));
    // The Forge list is joined from two documents, which is why the failure of either one costs
    // the whole list.
    r.forge_versions = build_forge_versions(
        json::from_text<ForgeMavenMetadata>(testing::fixture("forge_maven_metadata.json")),
        json::from_text<ForgeLatestVersionsInfo>(testing::fixture("forge_promotions_slim.json")));
    r.fabric_versions = json::from_text<std::vector<FabricVersion>>(testing::fixture("fabric_game.json"));
    r.optifine_versions = json::from_text<std::vector<OptifineVersion>>(testing::fixture("optifine.json"));
    // These are the program's own parsers, so comparing with this result shows where lists came
    // from, not that parsing is right. The literal answers in the command test pin that down.
    r.neoforge_versions = parse_neoforge_metadata(testing::fixture("neoforge_maven_metadata.xml"));
    return r;
}

TEST_F(Catalogue, ColdStartFetchesWritesTheFiveFilesAndPublishes) {
    wait(VersionsRepository::initialize());
    const auto published = current_repository();
    // Fatal, because the pointer is dereferenced next.
    ASSERT_TRUE(published);
    EXPECT_EQ(*published, fresh_lists());

    for (const auto name : kFiles) EXPECT_TRUE(fs::is_regular_file(file(name))) << name;
    // No temporary file may be left beside the finished one.
    EXPECT_FALSE(fs::exists(file(std::string(kMinecraftFile) + ".tmp")));
    // The cache holds the program's own records, compact, and reads back equal.
    EXPECT_EQ(testing::read_file(file(kMinecraftFile)), json::to_text(published->minecraft_versions));
    // The list is stored unsorted, with the repeated 21.0.10-beta kept and the XML entity left
    // undecoded. Sorting happens only when a command asks for one game version.
    EXPECT_EQ(
        testing::read_file(file(kNeoforgeFile)),
        R"(["20.4.80-beta","20.4.237","21.0.3-beta","21.0.10-beta","21.0.10-beta","21.1.5","20.1.5&amp;x"])");
    const auto cached = wait(VersionsRepository::load_from_cache());
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, *published);

    // Every upstream document was asked for once; no event on this path.
    for (const auto& [list, path] : testing::upstream_paths())
        EXPECT_EQ(fakes.server.requests(path).size(), 1u) << list;
    EXPECT_EQ(logs.matching("VersionsRepository initialized!").size(), 1u);
}

TEST_F(Catalogue, TheStartsWarmLoadLeavesTheRefreshUntilTheLauncherIsAnnounced) {
    write_old_cache();
    testing::ScopedRecordingWindow window;
    // Unlike VersionsRepository::initialize, this start publishes the cached lists and leaves the
    // refresh waiting for start_refresh.
    wait(initialize());
    EXPECT_EQ(get_minecraft_latest_version(), "0.9");
    // Gives a refresh that was started too early time to reach the server, as the absence of
    // requests proves nothing right after the call.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& [list, path] : testing::upstream_paths()) EXPECT_TRUE(fakes.server.requests(path).empty()) << list;

    start_refresh();
    ASSERT_TRUE(window->wait_for_event("versions:updated"));
    // Read straight after the event, so the new catalogue must be published before it is
    // announced.
    EXPECT_EQ(*current_repository(), fresh_lists());
    // Once only: a second call has nothing due.
    start_refresh();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fakes.server.requests(testing::upstream_paths().at("minecraft")).size(), 1u);
}

TEST_F(Catalogue, WarmStartPublishesTheCacheThenRefreshesAndAnnounces) {
    write_old_cache();
    testing::ScopedRecordingWindow window;

    // The Mojang list is held back until the cached catalogue has been looked at.
    std::promise<void> gate;
    // A shared future can be copied into the handler and waited on more than once, so a repeated
    // request would not break it.
    auto opened = gate.get_future().share();
    fakes.server.handle(testing::upstream_paths().at("minecraft"), [opened](const auto&) {
        opened.wait();
        return Reply::json(testing::fixture("version_manifest_v2.json"));
    });

    // Returns while the Mojang request is still held, which shows that a warm start does not wait
    // for the network.
    wait(VersionsRepository::initialize());
    EXPECT_EQ(logs.matching("Serving cached version lists; refreshing in background").size(), 1u);
    const auto cached = current_repository();
    ASSERT_TRUE(cached);
    EXPECT_EQ(get_minecraft_latest_version(), "0.9");
    EXPECT_EQ(cached->neoforge_versions, std::vector<std::string>{"9.9.9"});
    // An event here would announce a refresh that cannot have finished.
    EXPECT_TRUE(window->events().empty());

    gate.set_value();
    ASSERT_TRUE(window->wait_for_event("versions:updated"));
    // Exactly one event, although five lists were refreshed.
    EXPECT_EQ(window->events(), (std::vector<testing::RecordingWindow::Event>{{"versions:updated", "true"}}));
    EXPECT_EQ(*current_repository(), fresh_lists());
    // A reader that took the cached catalogue still holds it whole.
    EXPECT_EQ(cached->minecraft_versions.latest.release, "0.9");
    // The cache files too must be written by the time the event arrives.
    EXPECT_EQ(on_disk(), fresh_lists());
}

TEST_F(Catalogue, OneFailingListComesFromItsCacheWhileTheOthersRefresh) {
    // Forge appears twice because it needs two documents. The failure of either must bring back
    // the complete cached Forge list, not a mix of old and new.
    const std::pair<std::string, std::string_view> cases[] = {
        {"minecraft", kMinecraftFile}, {"forge_meta", kForgeFile},  {"forge_promos", kForgeFile},
        {"fabric", kFabricFile},       {"optifine", kOptifineFile}, {"neoforge", kNeoforgeFile},
    };
    const auto fresh = fresh_lists();
    for (const auto& [failing, cache_file] : cases) {
        SCOPED_TRACE(failing);
        // Each case starts from the old cache alone, since the case before has replaced most of
        // the files.
        fs::remove_all(game_dir / "versions");
        write_old_cache();
        const auto old = on_disk();
        // Taken after the cache is written and before the fetch, so any difference comes from the
        // fetch.
        const auto before = stamp(file(cache_file));
        // A body that does not decode counts as a failed fetch, like a failing status.
        fakes.server.route(testing::upstream_paths().at(failing),
                           failing == "fabric" ? Reply::json(R"([{"version":"1.0","stable":"true"}])")
                                               : Reply::status(500, "down"));

        const auto repo = wait(VersionsRepository::fetch_and_persist());
        // Puts the usual answer back, because the next case expects this list to be fresh again.
        fakes.serve(failing);

        // The failing list's file must not be touched at all, not even rewritten with the same
        // content.
        EXPECT_EQ(stamp(file(cache_file)), before);
        // Picks the expected list by cache file. When "forge_promos" fails, only the Forge
        // comparison gets the old list and the other four get the fresh one.
        const auto either = [&](std::string_view name, const auto& old_list, const auto& fresh_list) {
            return name == cache_file ? old_list : fresh_list;
        };
        EXPECT_EQ(repo.minecraft_versions,
                  either(kMinecraftFile, old.minecraft_versions, fresh.minecraft_versions));
        EXPECT_EQ(repo.forge_versions, either(kForgeFile, old.forge_versions, fresh.forge_versions));
        EXPECT_EQ(repo.fabric_versions, either(kFabricFile, old.fabric_versions, fresh.fabric_versions));
        EXPECT_EQ(repo.optifine_versions,
                  either(kOptifineFile, old.optifine_versions, fresh.optifine_versions));
        EXPECT_EQ(repo.neoforge_versions,
                  either(kNeoforgeFile, old.neoforge_versions, fresh.neoforge_versions));
        // The lists that arrived replaced their files.
        EXPECT_EQ(on_disk(), repo);
    }
}

TEST_F(Catalogue, MissingCachesGiveEmptyListsAndTheMojangListIsNeeded) {
    fakes.server.route(testing::upstream_paths().at("fabric"), Reply::status(404));
    // The other Forge document still arrives, yet the list ends up empty, as half of the input is
    // not enough.
    fakes.server.route(testing::upstream_paths().at("forge_promos"), Reply::status(404));
    const auto repo = wait(VersionsRepository::fetch_and_persist());
    EXPECT_TRUE(repo.fabric_versions.empty());
    EXPECT_TRUE(repo.forge_versions.empty());
    // A failed list with no cache stays without a file. Writing an empty one would later pass for
    // a valid cached list.
    EXPECT_FALSE(fs::exists(file(kFabricFile)));
    EXPECT_EQ(logs.matching("Error: Failed to get forge versions").size(), 1u);

    // Removes what the first half cached. Otherwise the Mojang list would be read from its file
    // and nothing would be thrown.
    fs::remove_all(game_dir / "versions");
    fakes.server.route(testing::upstream_paths().at("minecraft"), Reply::reset());
    try {
        wait(VersionsRepository::fetch_and_persist());
        FAIL() << "no error";
    } catch (const RepositoryError& e) {
        // With what the request met.
        EXPECT_EQ(std::string(e.what()).rfind("Minecraft version manifest is unavailable and not cached: ", 0), 0u) << e.what();
        EXPECT_GT(std::string(e.what()).size(), std::string("Minecraft version manifest is unavailable and not cached: ").size());
        // The dropped connection keeps its own error kind inside the repository error.
        EXPECT_EQ(e.error_kind(), ErrorKind::Broken) << e.what();
    }
    EXPECT_FALSE(logs.matching("Error loading manifest: ").empty());
    // The lists before the Mojang one are none; nothing after it is handled.
    EXPECT_FALSE(fs::exists(game_dir / "versions"));
}

TEST_F(Catalogue, ColdStartWithoutNetworkPublishesNothingAndWritesNothing) {
    // A closed loopback port: every request fails at once.
    std::string closed;
    {
        // The server lives only in this block. Its address outlives it, and the port behind that
        // address no longer answers.
        testing::http::ScriptedServer gone;
        closed = gone.origin();
    }
    for (const char* name : testing::kCatalogueOrigins) wrenfold::config::origins::replace(name, closed);
    // With neither network nor cache there is no Mojang list, the one list a catalogue cannot do
    // without.
    EXPECT_THROW(wait(VersionsRepository::initialize()), RepositoryError);
    EXPECT_FALSE(fs::exists(game_dir / "versions"));
}

TEST_F(Catalogue, ARefreshPublishesOnlyWhatChanged) {
    write_old_cache();
    // Publishes the old cache without starting a refresh, so the refresh calls below are the only
    // ones at work.
    wait(initialize());
    const auto cached = current_repository();
    ASSERT_TRUE(cached);

    // Without network the published lists stand for the cache: with its files
    // gone nothing is read, nothing is published and the files stay gone.
    std::string closed;
    {
        testing::http::ScriptedServer gone;
        closed = gone.origin();
    }
    for (const char* name : testing::kCatalogueOrigins) wrenfold::config::origins::replace(name, closed);
    fs::remove_all(game_dir / "versions");
    // The result tells whether a new catalogue was published.
    EXPECT_FALSE(wait(refresh()));
    // Compares pointers, not contents, so publishing an equal copy would fail here.
    EXPECT_EQ(current_repository(), cached);
    EXPECT_FALSE(fs::exists(game_dir / "versions"));

    // Lists that arrived equal to the published ones publish nothing either.
    fakes.point_origins();
    set_version_repository(fresh_lists());
    const auto fresh = current_repository();
    EXPECT_FALSE(wait(refresh()));
    EXPECT_EQ(current_repository(), fresh);
    // The files are written even though nothing is published, because the folder was removed
    // above.
    EXPECT_EQ(on_disk(), fresh_lists());

    // One list that differs publishes a catalogue whose failed lists are the published ones.
    set_version_repository(*cached);
    // At this point the disk holds the fresh Mojang list and the published catalogue the old one,
    // so the result shows which of them stands in for a failed fetch.
    fakes.server.route(testing::upstream_paths().at("minecraft"), Reply::status(500, "down"));
    EXPECT_TRUE(wait(refresh()));
    const auto mixed = current_repository();
    // The old list wins: what is already published goes before the cache file.
    EXPECT_EQ(mixed->minecraft_versions, cached->minecraft_versions);
    EXPECT_EQ(mixed->fabric_versions, fresh_lists().fabric_versions);
    EXPECT_EQ(mixed->neoforge_versions, fresh_lists().neoforge_versions);
    fakes.serve("minecraft");
}

TEST_F(Catalogue, UnreadableCacheCountsAsAbsent) {
    testing::write_file(file(kMinecraftFile), "{not json");
    EXPECT_FALSE(wait(VersionsRepository::load_from_cache()));
    // One message only. The four files that do not exist are not reported as unreadable.
    EXPECT_EQ(logs.matching("Cached ").size(), 1u);
    EXPECT_NE(logs.matching("Cached ")[0].message.find("version_manifest_v2.json is unreadable: "),
              std::string::npos);
    // Loading the cache never turns to the network, even when it finds nothing usable.
    EXPECT_EQ(fakes.server.requests().size(), 0u);

    // Only the Mojang list readable: the other four are empty lists.
    write_old_cache();
    // An entry without "stable" does not decode, so a damaged file and the missing Forge file
    // below lead to the same empty list.
    testing::write_file(file(kFabricFile), R"([{"version":"1"}])");
    fs::remove(file(kForgeFile));
    const auto cached = wait(VersionsRepository::load_from_cache());
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->minecraft_versions.latest.release, "0.9");
    EXPECT_TRUE(cached->fabric_versions.empty());
    EXPECT_TRUE(cached->forge_versions.empty());
    EXPECT_EQ(cached->neoforge_versions, std::vector<std::string>{"9.9.9"});
}

TEST_F(Catalogue, UnchangedListsAreNotRewritten) {
    wait(VersionsRepository::fetch_and_persist());
    std::vector<FileStamp> before;
    for (const auto name : kFiles) before.push_back(stamp(file(name)));
    // The second run receives the same lists, finds them equal to what is stored and leaves inode
    // and modification time alone.
    wait(VersionsRepository::fetch_and_persist());
    for (std::size_t i = 0; i < kFiles.size(); ++i) EXPECT_EQ(stamp(file(kFiles[i])), before[i]) << kFiles[i];
}

TEST_F(Catalogue, AFolderThatCannotBeWrittenFailsTheRefresh) {
    // A plain file takes the folder's name, so the folder cannot be created and no list can be
    // saved.
    testing::write_file(game_dir / "versions", "a file where the folder should be");
    try {
        wait(VersionsRepository::fetch_and_persist());
        FAIL() << "no error";
    } catch (const RepositoryError& e) {
        EXPECT_NE(std::string(e.what()).find("versions"), std::string::npos) << e.what();
    }
    // The obstacle must survive. Deleting it to make room would destroy something the program did
    // not create.
    EXPECT_EQ(testing::read_file(game_dir / "versions"), "a file where the folder should be");
}

TEST_F(Catalogue, NoBackendMeansNoOptifineBuilds) {
    // An unset backend is not a failed fetch: no request is made, and the empty list counts as
    // arrived and is saved as "[]".
    wrenfold::config::origins::replace("backend", std::nullopt);
    const auto repo = wait(VersionsRepository::fetch_and_persist());
    EXPECT_TRUE(repo.optifine_versions.empty());
    EXPECT_EQ(testing::read_file(file(kOptifineFile)), "[]");
    EXPECT_TRUE(fakes.server.requests(testing::upstream_paths().at("optifine")).empty());
}

TEST_F(Catalogue, RefreshBeforeTheWindowExistsIsNotAnnounced) {
    // No window has been set in this test, so the announcement ends in a log line instead of an
    // event.
    VersionsRepository::announce_refresh();
    EXPECT_EQ(logs.matching("Version lists refreshed before the window existed; not announcing").size(), 1u);
}

// While it sends, another thread tries to drop it as the main window.
class DroppedWhileSending final : public util::window::Window {
  public:
    void emit(std::string_view, std::string) override {
        // The drop needs a thread of its own. Made from within the send, it would wait for a lock
        // that this same send is holding.
        dropper = std::thread([this] {
            util::window::set_main_window(nullptr);
            // Set only once the replacement has returned, so it stays false as long as the lock
            // holds the thread back.
            dropped = true;
        });
        // An unguarded drop finishes; a guarded one is seen waiting for this send.
        const bool settled = testing::eventually(
            [this] { return dropped.load() || util::window::main_window_replacements_waiting() == 1; });
        // If neither outcome shows up in time, the run counts as a failure too, so a slow thread
        // cannot make the test pass by accident.
        dropped_while_sending = !settled || dropped.load();
    }
    // Must be joined by the test, since destroying a thread that is still joinable ends the
    // program.
    std::thread dropper;
    // Atomic because the dropping thread writes it while the sending thread polls it.
    std::atomic<bool> dropped{false};
    bool dropped_while_sending = false;
};

TEST_F(Catalogue, RefreshIsAnnouncedUnderTheWindowLock) {
    // This reference keeps the object alive after the main window is dropped, while its thread is
    // still using it.
    const auto window = std::make_shared<DroppedWhileSending>();
    util::window::set_main_window(window);
    VersionsRepository::announce_refresh();
    ASSERT_TRUE(window->dropper.joinable());
    // Joined only after the send has returned and the lock is free. Joining inside emit would
    // leave both threads waiting for each other.
    window->dropper.join();
    EXPECT_FALSE(window->dropped_while_sending);
    EXPECT_FALSE(util::window::has_main_window());
}

TEST_F(Catalogue, CommandsAnswerFromThePublishedCatalogue) {
    // Published directly, so the commands that read the catalogue need no fetch. The Fabric and
    // Quilt build lists are requested live from the fakes.
    set_version_repository(fresh_lists());
    struct Case {
        std::string command, args, answer;
        bool ok = true;
    };
    const std::string v1201 =
        R"({"id":"1.20.1","type":"release","url":"https://meta.example/1.20.1.json",)"
        R"("time":"2023-06-12T13:00:00+00:00","sha1":"cc33","releaseTime":"2023-06-12T12:00:00+00:00"})";
    // Game version ids must match exactly: a trailing space gives null. An unknown version is no
    // error; Forge answers an empty record that repeats the id, other lists answer "[]". OptiFine
    // supports Forge only on 1.20.1, since the 1.20.4 builds carry a blank or null Forge value. A
    // missing argument or one of the wrong type makes the command fail.
    const Case cases[] = {
        {"get_minecraft_version", R"({"version":"1.20.1"})", v1201},
        {"get_minecraft_version", R"({"version":"1.20.1 "})", "null"},
        {"get_minecraft_version", R"({"version":"1.20.1-PRE"})", "null"},
        {"get_minecraft_latest_version", "{}", R"("1.20.4")"},
        {"get_modloader_support", "{}",
         R"({"forge":["1.20.1","1.7.10"],"fabric":["24w14a","1.20.4","1.20.1"],"optifine":["1.20.1","1.20.4"],)"
         R"("optifine_forge":["1.20.1"],"neoforge":["1.21","1.20.4","1.20.1"]})"},
        {"get_forge_versions", R"({"version":"1.20.1"})",
         R"({"minecraft_version":"1.20.1","recommended":"47.1.0","latest":"47.2.0","all_versions":["47.2.0","47.1.0"]})"},
        {"get_forge_versions", R"({"version":"9.9"})",
         R"({"minecraft_version":"9.9","recommended":null,"latest":"","all_versions":[]})"},
        {"get_neoforge_versions", R"({"version":"1.21"})",
         R"(["21.0.10-beta","21.0.10-beta","21.0.3-beta"])"},
        {"get_neoforge_versions", R"({"version":"24w14a"})", "[]"},
        {"get_optifine_versions", R"({"version":"1.20.4"})",
         R"([{"mcversion":"1.20.4","type":"HD_U","patch":"I7","filename":"OptiFine_1.20.4_HD_U_I7.jar","forge":"  "},)"
         R"({"mcversion":"1.20.4","type":"HD_U","patch":"I8","filename":"OptiFine_1.20.4_HD_U_I8.jar","forge":null}])"},
        {"get_optifine_versions", R"({"version":"1.0"})", "[]"},
        {"get_fabric_versions", R"({"version":"1.20.1"})", R"(["0.15.0","0.16.1","0.14.9"])"},
        {"get_quilt_versions", R"({"version":"1.20.1"})", R"(["0.20.0","0.20.0-beta.1","0.19.10","0.19.2"])"},
        {"get_forge_versions", "{}", "", false},
        {"get_minecraft_version", R"({"version":12})", "", false},
    };
    for (const auto& c : cases) {
        const auto answer = ipc::invoke(c.command, c.args);
        EXPECT_EQ(answer.ok(), c.ok) << c.command << " " << c.args << ": " << answer.json;
        // For a failing command only the failure is checked, not its wording.
        if (c.ok) {
            EXPECT_EQ(answer.json, c.answer) << c.command << " " << c.args;
        }
    }
    const auto versions = ipc::invoke("get_minecraft_versions");
    ASSERT_TRUE(versions.ok());
    // Compared as records, so every field of each version counts but the JSON text does not.
    EXPECT_EQ(json::read<std::vector<Version>>(json::parse(versions.json)),
              fresh_lists().minecraft_versions.versions);

    // A live list that fails answers the display text of its request error.
    fakes.server.route("/v2/versions/loader/1.19", Reply::status(404, "no such version"));
    const auto failed = ipc::invoke("get_fabric_versions", R"({"version":"1.19"})");
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error_text().find("Fabric versions"), std::string::npos) << failed.error_text();
}


// A gate the fakes' answers wait at until the test lets them go.
class Gate {
  public:
    // Opens the gate even when a failed ASSERT leaves the test early. A handler still waiting
    // would otherwise never finish.
    ~Gate() { open(); }
    void open() {
        // Setting a promise twice throws, and both the test and the destructor call open.
        std::call_once(opened_, [this] { promise_.set_value(); });
    }
    Reply hold(Reply reply) const {
        future_.wait();
        return reply;
    }

  private:
    std::promise<void> promise_;
    // Initialised from the promise, so it has to be declared after it.
    std::shared_future<void> future_ = promise_.get_future().share();
    std::once_flag opened_;
};

// A first start whose loader hosts are silent: the game versions are listed
// as soon as Mojang's list is read; a command that needs a loader list says
// after its short wait that the lists are still loading, and has them once
// they came.
TEST_F(Catalogue, TheGameVersionsComeFirstAndTheLoaderListsFollow) {
    testing::ScopedRecordingWindow window;
    Gate loaders;
    for (const auto* list : {"forge_meta", "forge_promos", "fabric", "optifine", "neoforge"}) {
        // Copied into each handler, because the loop variable is gone by the time the server
        // answers. The NeoForge XML is sent through Reply::json as well, and the last comparison
        // shows that it is still read.
        const std::string body = testing::fixture(list == std::string("neoforge") ? "neoforge_maven_metadata.xml"
                                                   : list == std::string("forge_meta") ? "forge_maven_metadata.json"
                                                   : list == std::string("forge_promos") ? "forge_promotions_slim.json"
                                                   : list == std::string("fabric") ? "fabric_game.json"
                                                                                 : "optifine.json");
        fakes.server.handle(testing::upstream_paths().at(list), [&loaders, body](const testing::http::CapturedRequest&) {
            return loaders.hold(Reply::json(body));
        });
    }
    wait(initialize());
    // Returns with the first published catalogue, which at this point can contain only the game
    // versions.
    const auto early = wait(await_repository());
    EXPECT_EQ(early->minecraft_versions, fresh_lists().minecraft_versions);
    // This flag separates loader lists that are empty because they have not come yet from lists
    // that really are empty.
    EXPECT_TRUE(early->loaders_pending);
    // The event follows the publication from another thread; the loader lists are held, so no second comes.
    EXPECT_TRUE(testing::eventually([&] { return window->payloads("versions:updated").size() == 1u; }));
    // Needs only the game versions, so it answers although all loader hosts are silent.
    EXPECT_EQ(ipc::invoke("get_minecraft_latest_version").json, R"("1.20.4")");

    const auto waiting = ipc::invoke("get_forge_versions", R"({"version":"1.20.1"})");
    // The error is a bare key with no cause after it, as nothing has failed so far.
    EXPECT_EQ(waiting.error_text(), "versions.loading");

    loaders.open();
    ASSERT_TRUE(testing::eventually([] {
        // Fetched once per check, so the null test and the flag look at the same catalogue.
        const auto repo = current_repository();
        return repo && !repo->loaders_pending;
    }));
    const auto forge = ipc::invoke("get_forge_versions", R"({"version":"1.20.1"})");
    EXPECT_EQ(forge.json,
              R"({"minecraft_version":"1.20.1","recommended":"47.1.0","latest":"47.2.0","all_versions":["47.2.0","47.1.0"]})");
    EXPECT_EQ(*current_repository(), fresh_lists());
    // Two events in total, one for the game versions and one for the completed lists.
    EXPECT_TRUE(testing::eventually([&] { return window->payloads("versions:updated").size() == 2u; }));
}

// After a failed first attempt the next one waits out a long pause, unless a
// command asks for it: then it is made at once and the command has its answer.
TEST_F(Catalogue, ACommandsFetchIsNotHeldByTheBackOffPause) {
    // Set before the start, because the first attempt fails during it. Ten minutes is far beyond
    // what the test waits, so a good answer can only come from the attempt the command triggers.
    set_first_retry_pause(std::chrono::minutes(10));
    // Atomic because the server's handler reads it while the test thread changes it.
    std::atomic<bool> available{false};
    const std::string manifest = testing::fixture("version_manifest_v2.json");
    fakes.server.handle(testing::upstream_paths().at("minecraft"), [&](const testing::http::CapturedRequest&) {
        return available ? Reply::json(manifest) : Reply::status(404);
    });
    wait(initialize());
    // Waits until the first attempt has failed. Switching the answer earlier could let that
    // attempt succeed, and the pause would never be tested.
    ASSERT_TRUE(testing::eventually([&] { return !logs.matching("Version lists are not loaded yet").empty(); }));
    available = true;
    const auto answer = ipc::invoke("get_minecraft_latest_version");
    EXPECT_EQ(answer.json, R"("1.20.4")") << answer.error_text();
}

// "Still loading" keeps the kind of what the last attempt met, and the page
// hears of each failed attempt in the same words without asking (a question
// would start the next attempt at once).
TEST_F(Catalogue, StillLoadingKeepsTheKindOfItsCause) {
    testing::ScopedRecordingWindow window;
    set_first_retry_pause(std::chrono::minutes(10));
    std::string closed;
    {
        testing::http::ScriptedServer gone;
        closed = gone.origin();
    }
    // Only Mojang's host is closed. Without its list no catalogue can be published, whatever the
    // loader hosts answer.
    wrenfold::config::origins::replace("mojang_meta", closed);
    wait(initialize());
    ASSERT_TRUE(testing::eventually([&] { return !logs.matching("Version lists are not loaded yet").empty(); }));
    // The second command needs the loader lists too, yet it reports the same failure and not just
    // that loading goes on.
    for (const auto* command : {"get_minecraft_versions", "get_modloader_support"}) {
        const auto answer = ipc::invoke(command);
        // The part after the bar carries the cause, so only the beginning is fixed.
        EXPECT_EQ(answer.error_text().rfind("versions.loadingFailed|", 0), 0u) << command << ": " << answer.error_text();
        // A port nobody listens on gives Refused, whereas the reset connection in the earlier test
        // gives Broken. The kind therefore comes from the cause and is not a fixed value for this
        // error.
        EXPECT_EQ(answer.error_class.kind, ErrorKind::Refused) << command;
    }
    ASSERT_TRUE(testing::eventually([&] { return !window->payloads("versions:failed").empty(); }));
    // Takes the oldest event, as the commands above may have set off further attempts that failed
    // too.
    const auto told = window->payloads("versions:failed").front();
    EXPECT_EQ(told.rfind(R"({"message":"versions.loadingFailed|)", 0), 0u) << told;
    EXPECT_NE(told.find(R"("kind":"refused")"), std::string::npos) << told;
    // A failed attempt must not announce an update, since there is nothing new to read.
    EXPECT_TRUE(window->payloads("versions:updated").empty());
}

}  // namespace
}  // namespace wrenfold::api::version_list_repository
