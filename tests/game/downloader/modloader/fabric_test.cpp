// Fabric and Quilt installations against loopback metas, maven and Mojang:
// the library table, the first and later installs, healing of damaged
// files, and the installed version started under Java 17.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "game/bootstrap/client_bootstrap.hpp"
#include "game/downloader/client_downloader.hpp"
#include "game/downloader/error.hpp"
#include "game/downloader/modloader/fabric_downloader.hpp"
#include "game/util/paths.hpp"
#include "model/minecraft_version_manifest.hpp"
#include "platform/process/child.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "game/downloader/download_test_support.hpp"
#include "platform/runtime/task.hpp"
#include "platform/download/part_file.hpp"
#include "support/fake_game/fake_game.hpp"
#include "support/loaders/loader_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::game::downloader::modloader::fabric_downloader {
namespace {

namespace fs = std::filesystem;
namespace mvm = model::minecraft_version_manifest;
using namespace std::chrono_literals;
using test_support::block_on;
using test_support::failure;
using client_downloader::ClientDownloader;
using error::ClientDownloaderError;
using service::DownloadData;
using service::DownloadResult;
using wrenfold::testing::read_file;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;
using wrenfold::testing::loaders::LoaderServices;

// ---- the library table -------------------------------------------------------

class LibraryTable : public ::testing::Test {
  protected:
    // Starts from blank network settings, so a mirror configured on the machine cannot change the
    // expected URLs. The base ends in "/" on purpose: the table below shows where that slash is
    // absorbed and where it is doubled.
    void SetUp() override {
        auto config = config::common_config::COMMON_CONFIG->lock();
        saved_ = config->network_settings;
        config->network_settings = {};
        config->network_settings.fabric_maven_base_url = "http://mirror.test/fabric/";
    }
    // The configuration is shared by the whole process, so the saved settings go back after each
    // test.
    void TearDown() override { config::common_config::COMMON_CONFIG->lock()->network_settings = saved_; }

    // Goes from JSON text to the download list without fetching anything, so the library directory
    // need not exist.
    std::vector<DownloadData> downloads(const LoaderFlavor& flavor, const std::string& libraries) {
        return library_downloads(flavor, json::from_text<std::vector<mvm::Library>>(libraries), libs);
    }

    fs::path libs = "/g/libraries";
    config::common_config::NetworkSettings saved_;
};

// Seven libraries go in and six downloads come out for either flavor: the one with an empty name
// yields nothing, and the order of the rest is kept.
TEST_F(LibraryTable, EachLibraryFormGivesItsSourceAndDestination) {
    const std::string libraries = R"([
      {"name":"a.b:art:1.0","downloads":{"artifact":{"path":"a/b/art/1.0/art-1.0.jar","sha1":"aa","size":5,"url":"https://x.test/art.jar"}}},
      {"name":"a.b:empty-url:1.0","url":"https://repo.test/m","downloads":{"artifact":{"path":"x/y.jar","sha1":"bb","size":6,"url":""}}},
      {"name":"a.b:no-url:1.0:natives","sha1":"cc","size":7},
      {"name":"net.fabricmc:loader:0.15.7","url":"https://maven.fabricmc.net/"},
      {"name":"org.slash:lib:2","url":"https://repo.test/m/"},
      {"name":""},
      {"name":"game:classifiers:1","downloads":{"classifiers":{"natives-linux":{"path":"n.jar","sha1":"","size":0,"url":"https://x.test/n.jar"}}}}
    ])";
    for (const LoaderFlavor* flavor : {&kFabric, &kQuilt}) {
        const auto items = downloads(*flavor, libraries);
        // An artifact with an empty URL is ignored as a whole: its path "x/y.jar", digest "bb" and
        // size 6 are dropped, and the file is derived from the coordinate under the library's own
        // "url". Without any "url" the Fabric base is used, and a fourth name part becomes the
        // "-natives" ending of the file name.
        const std::vector<DownloadData> expected = {
            {"https://x.test/art.jar", libs / "a/b/art/1.0/art-1.0.jar", "aa", 5},
            {"https://repo.test/m/a/b/empty-url/1.0/empty-url-1.0.jar", libs / "a/b/empty-url/1.0/empty-url-1.0.jar", "", 0},
            {"http://mirror.test/fabric/a/b/no-url/1.0/no-url-1.0-natives.jar",
             libs / "a/b/no-url/1.0/no-url-1.0-natives.jar", "cc", 7},
            // The public Fabric maven goes to the configured mirror; the URL's own "/" stays.
            {"http://mirror.test/fabric//net/fabricmc/loader/0.15.7/loader-0.15.7.jar",
             libs / "net/fabricmc/loader/0.15.7/loader-0.15.7.jar", "", 0},
            {"https://repo.test/m//org/slash/lib/2/lib-2.jar", libs / "org/slash/lib/2/lib-2.jar", "", 0},
            // A natives-only library is its own entries, not a Maven file that does not exist.
            {"https://x.test/n.jar", libs / "n.jar", "", 0},
        };
        EXPECT_EQ(items, expected) << flavor->id_infix;
    }
}

TEST_F(LibraryTable, NamesThatAreNoCoordinateAndClimbingPathsStopTheInstallation) {
    // The names have, in turn, too few parts, a ".." part, a slash in the artifact and a slash in
    // the classifier. The last two have a good coordinate but an artifact path that climbs out of
    // the library directory or is absolute.
    const char* bad[] = {
        R"({"name":"net.fabricmc:fabric-loader"})",
        R"({"name":"a:..:1"})",
        R"({"name":"a:b/c:1"})",
        R"({"name":"a:b:1:x/y"})",
        R"({"name":"a:b:1","downloads":{"artifact":{"path":"../../etc/x.jar","sha1":"","size":0,"url":"https://x.test/x.jar"}}})",
        R"({"name":"a:b:1","downloads":{"artifact":{"path":"/etc/x.jar","sha1":"","size":0,"url":"https://x.test/x.jar"}}})",
    };
    for (const char* library : bad) {
        // The error names the library and not the path, so the last two cases expect "a:b:1" in
        // the text.
        const std::string name = json::from_text<mvm::Library>(library).name;
        // Both flavors refuse the same libraries and differ just in the wording before the name.
        for (const auto& [flavor, text] : {std::pair{&kFabric, "invalid fabric library name: "},
                                           std::pair{&kQuilt, "Failed to parse package name: "}}) {
            try {
                downloads(*flavor, std::string("[") + library + "]");
                ADD_FAILURE() << library;
            } catch (const ClientDownloaderError& e) {
                EXPECT_EQ(e.kind(), ClientDownloaderError::Kind::UnknownError);
                EXPECT_EQ(e.text(), text + name) << library;
            }
        }
    }
}

// ---- installations ------------------------------------------------------------

struct Flavor {
    bool quilt;
    std::string loader = "0.15.7";
    // The directory and document name of the installed version, such as "1.20.1-fabric-0.15.7" or
    // "1.20.1-quilt-0.15.7".
    std::string id() const { return "1.20.1" + std::string(quilt ? "-quilt-" : "-fabric-") + loader; }
    // Added to the id for the profile kept while an install is unfinished, as in
    // "1.20.1-fabric-0.15.7-fabric-loader.tmp.json".
    std::string temp_suffix() const { return quilt ? "-quilt-loader.tmp.json" : "-fabric-loader.tmp.json"; }
};

class LoaderInstall : public ::testing::TestWithParam<bool> {
  protected:
    // Prepares a Java runtime, the two loader libraries and the loader profile on the local
    // server. The flavor must be set first, because the profile's id and its address are built
    // from it.
    void SetUp() override {
        flavor.quilt = GetParam();
        fs::create_directories(launch);
        wrenfold::testing::loaders::link_java17(launch, "java-runtime-gamma");
        // The loader jar is the fake game; the intermediary has no "url" and
        // comes from the Fabric maven base, for Quilt too.
        services.server.route(std::string(wrenfold::testing::loaders::kFabricMaven) +
                                  "//net/fabricmc/fabric-loader/0.15.7/fabric-loader-0.15.7.jar",
                              wrenfold::testing::http::Reply::text(services.game_jar));
        services.serve_maven_jar("net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar");
        // Kept in a member because a later test writes the same text to disk as the leftover of an
        // interrupted install. Its main class is the fake game's, which the merged document must
        // take over.
        profile = LoaderServices::profile(flavor.id(), "1.20.1", "FakeGame",
                                          R"([{"name":"net.fabricmc:fabric-loader:0.15.7","url":"https://maven.fabricmc.net/"},
                                              {"name":"net.fabricmc:intermediary:1.20.1"}])");
        services.serve_profile(flavor.quilt, flavor.loader, profile);
    }

    // Runs the whole installation for the current flavor. A failure leaves as an exception, so a
    // plain call to install() in a test also asserts success.
    std::vector<DownloadResult> install() {
        if (flavor.quilt)
            return block_on(ClientDownloader::download_quilt_version("1.20.1", flavor.loader, launch));
        return block_on(ClientDownloader::download_fabric_version("1.20.1", flavor.loader, launch));
    }
    // The same two operations, run for their failure text; an install that succeeds gives "no
    // failure" and so fails the comparison in the test.
    std::string install_failure() {
        if (flavor.quilt) return failure(ClientDownloader::download_quilt_version("1.20.1", flavor.loader, launch));
        return failure(ClientDownloader::download_fabric_version("1.20.1", flavor.loader, launch));
    }
    // Counts over the life of the server, which is why the expected numbers in a test grow from
    // step to step and are not reset. An unchanged count shows that a run worked from files on
    // disk.
    std::size_t profile_requests() const {
        return services.server.requests(services.profile_path(flavor.quilt, flavor.loader)).size();
    }
    fs::path version_dir() const { return launch / "versions" / flavor.id(); }
    // The merged document, versions/<id>/<id>.json. Its presence in readable form decides whether
    // a later install needs the profile at all.
    fs::path merged() const { return version_dir() / (flavor.id() + ".json"); }
    // Lies beside the merged document. It is gone after a successful install and stays after one
    // that failed once the profile had arrived.
    fs::path temp() const { return version_dir() / (flavor.id() + flavor.temp_suffix()); }

    LoaderServices services{read_file(wrenfold::testing::fake_game::jar())};
    TempDir dir{"loader-install"};
    // Built from dir, so dir has to be declared above it: members are initialised in the order of
    // declaration.
    fs::path launch = dir / ".minecraft";
    Flavor flavor;
    std::string profile;
};

TEST_P(LoaderInstall, FirstInstallMergesTheProfileAndASecondChangesNothing) {
    const auto results = install();
    EXPECT_EQ(profile_requests(), 1u);
    EXPECT_FALSE(fs::exists(temp()));
    // Two loader libraries, then the game's: the linked runtime's one file (no
    // marker says that runtime is whole, so it is checked in place, not
    // fetched), client, index, one object, one library.
    ASSERT_EQ(results.size(), 7u);
    EXPECT_TRUE(services.server.requests("/mojang/java-bin").empty());
    for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error().what();
    EXPECT_EQ(read_file(launch / "libraries/net/fabricmc/fabric-loader/0.15.7/fabric-loader-0.15.7.jar"),
              services.game_jar);
    EXPECT_TRUE(fs::is_regular_file(launch / "libraries/net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar"));

    const std::string first = read_file(merged());
    const auto doc = mvm::parse_manifest(first);
    // The merged document keeps the game's id, although its directory and file carry the loader
    // version's id.
    EXPECT_EQ(doc.id, "1.20.1");
    EXPECT_EQ(doc.main_class, "FakeGame");
    // The game's one library comes first, followed by the profile's two in their own order.
    ASSERT_EQ(doc.libraries.size(), 3u);
    EXPECT_EQ(doc.libraries[0].name, "com.mojang:brigadier:1.1.8");
    EXPECT_EQ(doc.libraries[2].name, "net.fabricmc:intermediary:1.20.1");
    EXPECT_EQ(first, mvm::write_manifest(doc));  // compact, as the writer leaves it

    // Nothing is written the second time (its loader libraries have no
    // size), so no file system is synced either.
    std::size_t syncs = 0;
    {
        // The watch lives just for this block, so the syncs of the first install are not counted.
        const download::SyncWatch watch([&](const fs::path&) { ++syncs; });
        install();
    }
    EXPECT_EQ(syncs, 0u);
    // Still the one request of the first install: the merged document was enough for the second.
    EXPECT_EQ(profile_requests(), 1u);
    EXPECT_EQ(read_file(merged()), first);
    EXPECT_FALSE(fs::exists(temp()));
}

// Walks through four states of the two documents, one after the other on the same launch
// directory. The profile is fetched again when neither file can be read (counts 2 and 3) and left
// alone when one of them can (the count stays 3). The merged document must come back byte for byte
// each time.
TEST_P(LoaderInstall, DamagedFilesHealAndAKeptProfileIsUsedWithoutARequest) {
    install();
    const std::string good = read_file(merged());

    // A damaged merged document is passed over: the profile is fetched again.
    write_file(merged(), "{\"id\": ");
    install();
    EXPECT_EQ(profile_requests(), 2u);
    // The comparison with the first result shows that the repaired document was merged anew and
    // not patched.
    EXPECT_EQ(read_file(merged()), good);

    // A damaged leftover profile beside a missing merged document.
    fs::remove(merged());
    write_file(temp(), "not json");
    // Neither source is usable here: the merged document is missing and the leftover is no JSON.
    // The leftover must not stop the install, so a third request is made.
    install();
    EXPECT_EQ(profile_requests(), 3u);
    EXPECT_EQ(read_file(merged()), good);
    EXPECT_FALSE(fs::exists(temp()));

    // A damaged leftover beside an installed version is dropped, the version stands.
    write_file(temp(), "not json");
    install();
    EXPECT_EQ(profile_requests(), 3u);
    EXPECT_EQ(read_file(merged()), good);
    EXPECT_FALSE(fs::exists(temp()));

    // An interrupted install resumes from its kept profile.
    fs::remove(merged());
    write_file(temp(), profile);
    // With the same missing document but a readable leftover, the merge uses the file and makes no
    // request.
    install();
    EXPECT_EQ(profile_requests(), 3u);
    EXPECT_EQ(read_file(merged()), good);
    EXPECT_FALSE(fs::exists(temp()));
}

// Proves the installed files by starting them: the launch command is built from the installation,
// run as a child process, and judged by what the fake game prints.
TEST_P(LoaderInstall, TheInstalledVersionStartsTheLoaderOnJava17) {
    install();
    // Names the game version and the loader separately; the combined id of the version directory
    // is not given here.
    installation::model::Installation inst;
    inst.id = "loader-start";
    inst.name = "Loader";
    inst.version = "1.20.1";
    inst.modloader = installation::model::Modloader{
        flavor.quilt ? installation::model::LoaderType::Quilt : installation::model::LoaderType::Fabric,
        flavor.loader};
    inst.launch_directory = launch.string();
    inst.game_directory = (dir / "game").string();
    fs::create_directories(dir / "game");
    config::common_config::CommonConfiguration config;
    // The path is set in the configuration, so the launch uses the runtime linked in SetUp, and
    // the test can compare the program with it below.
    const fs::path java = util::runtime_bin(launch, "java-runtime-gamma", false);
    config.minecraft_settings.java_settings.java_path = java.string();
    profile::FreeProfile player;
    player.username = "Player";
    player.unique_id = *Uuid::parse("11111111-2222-4333-8444-555555555555");
    const auto b = block_on(bootstrap::ClientBootstrap::make(profile::AnyProfile(player), inst, config));

    // b is const, so the command is copied for the spawn; b.command stays as it was for the check
    // of its program.
    auto command = b.command;
    auto child = process::Child::spawn(command, {.out = process::Stdio::Pipe, .err = process::Stdio::Pipe});
    // Both outputs are piped and collected until the child ends, so a failed start can show its
    // error text in the assertion.
    const auto output = runtime::spawn(child.wait_with_output()).wait();
    ASSERT_TRUE(output.status.success()) << output.stderr_bytes;
    EXPECT_EQ(b.command.program, java.string());
    // The fake game's output must show the loader jar and the two arguments, one of them the
    // player's name from the profile above.
    EXPECT_NE(output.stdout_bytes.find("fabric-loader-0.15.7.jar"), std::string::npos) << output.stdout_bytes;
    EXPECT_NE(output.stdout_bytes.find("arg=--loader"), std::string::npos) << output.stdout_bytes;
    EXPECT_NE(output.stdout_bytes.find("arg=Player"), std::string::npos) << output.stdout_bytes;
}

// LWJGL 2's platform jar in a custom or imported profile: only its
// classifier entries name files; its Maven coordinate names none.
TEST_P(LoaderInstall, ANativesOnlyLibraryComesFromItsOwnEntriesAndIsUnpacked) {
    // The archive is made on the spot, so the file installed and the file unpacked can be compared
    // with known bytes.
    const std::string archive_path = dir / "natives.jar";
    wrenfold::testing::zip::write_zip(archive_path, {{"liblwjgl.so", "native"}, {"META-INF/MANIFEST.MF", "x"}});
    // The JSON of one artifact, whose file is served from the Mojang side of the fake. It goes
    // into the profile below as the "natives-linux" classifier.
    const std::string entry = services.artifact(
        "org/lwjgl/lwjgl/lwjgl-platform/2.9.4/lwjgl-platform-2.9.4-natives-linux.jar", read_file(archive_path),
        "/mojang/lwjgl-platform-natives-linux.jar");
    // Takes the place of the profile served in SetUp. It must be set before the first install,
    // which is when the profile is requested.
    services.serve_profile(
        flavor.quilt, flavor.loader,
        LoaderServices::profile(flavor.id(), "1.20.1", "FakeGame",
                                fmt::format(R"([{{"name":"net.fabricmc:fabric-loader:0.15.7","url":"https://maven.fabricmc.net/"}},
                                                {{"name":"net.fabricmc:intermediary:1.20.1"}},
                                                {{"name":"org.lwjgl.lwjgl:lwjgl-platform:2.9.4","natives":{{"linux":"natives-linux"}},
                                                  "downloads":{{"classifiers":{{"natives-linux":{}}}}}}}])",
                                            entry)));
    install();
    EXPECT_EQ(read_file(launch / "libraries/org/lwjgl/lwjgl/lwjgl-platform/2.9.4/lwjgl-platform-2.9.4-natives-linux.jar"),
              read_file(archive_path));
    // The natives are unpacked under the game's version directory, in a folder named after the
    // classifier, and not under the loader version's directory.
    EXPECT_EQ(read_file(launch / "versions/1.20.1/natives/natives-linux/liblwjgl.so"), "native");
    // This is the address the coordinate alone would give; no request may be made for it.
    EXPECT_TRUE(services.server.requests("/fabric-maven/org/lwjgl/lwjgl/lwjgl-platform/2.9.4/lwjgl-platform-2.9.4.jar").empty());
    // The second start reads the merged document, the game's libraries in it too.
    install();
    EXPECT_TRUE(fs::exists(merged()));
}

TEST_P(LoaderInstall, ProfilesWithoutFilesAndBadNamesFailBeforeAnyDownload) {
    services.serve_profile(flavor.quilt, flavor.loader,
                           LoaderServices::profile(flavor.id(), "1.20.1", "FakeGame", R"([{"name":""}])"));
    // A library with an empty name gives no download, so the list is empty, and an empty list is a
    // failure and not a finished install.
    EXPECT_EQ(install_failure(), "Download definition: No Downloaded files");
    EXPECT_TRUE(fs::exists(temp()));
    // The second attempt reads the profile kept by the first, so the result is the same and the
    // request count stays at 1.
    EXPECT_EQ(install_failure(), "Download definition: No Downloaded files");
    EXPECT_EQ(profile_requests(), 1u);

    // Without this the kept profile would be used again and the new one, served next, would not be
    // requested.
    fs::remove(temp());
    services.serve_profile(flavor.quilt, flavor.loader,
                           LoaderServices::profile(flavor.id(), "1.20.1", "FakeGame",
                                                   R"([{"name":"net.fabricmc:intermediary:1.20.1"},{"name":"two:parts"}])"));
    EXPECT_EQ(install_failure(), std::string(flavor.quilt ? "Failed to parse package name: " : "invalid fabric library name: ") +
                                     "two:parts");
    // The good library stands before the bad one in the list and still is not requested: the names
    // are checked for the whole list before the first download starts.
    EXPECT_TRUE(services.server.requests("/fabric-maven/net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar").empty());
}

// The game would start without the library and fail with its own "could not
// find or load main class": the install stops, naming the library and
// keeping the kind of its failure.
TEST_P(LoaderInstall, AFailedLibraryStopsTheInstallNamingItAndAFailedRequestNamesTheProfile) {
    // The second library has no "url" and so is looked for under the Fabric maven base, where the
    // next line answers 404.
    services.serve_profile(flavor.quilt, flavor.loader,
                           LoaderServices::profile(flavor.id(), "1.20.1", "FakeGame",
                                                   R"([{"name":"net.fabricmc:intermediary:1.20.1"},{"name":"org.gone:gone:1"}])"));
    services.server.route("/fabric-maven/org/gone/gone/1/gone-1.jar", wrenfold::testing::http::Reply::status(404));
    try {
        install();
        ADD_FAILURE() << "the install went on without its library";
    } catch (const ClientDownloaderError& e) {
        EXPECT_STREQ(e.what(), "1 file(s) failed to download or verify: gone-1.jar");
        // The text names the file, and the class keeps the HTTP status, so the two can be checked
        // apart.
        EXPECT_EQ(e.error_class(), (ErrorClass{ErrorKind::Http, 404}));
    }
    EXPECT_FALSE(fs::exists(merged())) << "no version is made that would start without the library";

    // Also drops the profile kept by the failed install; otherwise the next attempt would use it
    // and not reach the 404 set below.
    fs::remove_all(version_dir());
    services.server.route(services.profile_path(flavor.quilt, flavor.loader),
                          wrenfold::testing::http::Reply::status(404, "no such loader"));
    const std::string text = install_failure();
    // Just the beginning is compared, since it tells which flavor's profile could not be had.
    EXPECT_TRUE(text.starts_with(flavor.quilt ? "Quilt loader profile" : "Fabric loader profile"))
        << text;

    // The merge alone, with nothing to merge and nothing merged.
    const std::string post = flavor.quilt
                                 ? failure(ClientDownloader::download_quilt_version_post("1.20.1", flavor.loader, launch))
                                 : failure(ClientDownloader::download_fabric_version_post("1.20.1", flavor.loader, launch));
    // The failed request left neither a kept profile nor a merged document, so the merge step ends
    // on the missing file itself.
    EXPECT_EQ(post, "No such file or directory");
}

// The parameter is the quilt flag: false runs the suite as Fabric, true as Quilt, and the name
// generator puts that word into the test names.
INSTANTIATE_TEST_SUITE_P(FabricAndQuilt, LoaderInstall, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Quilt" : "Fabric"; });

}  // namespace
}  // namespace wrenfold::game::downloader::modloader::fabric_downloader
