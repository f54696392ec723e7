/*
 * Runs whole game-version downloads against a scripted loopback server and checks both what lands
 * on disk and what was requested. The fixture points the origins at that server, fills the shared
 * version repository and serves a chain of documents: catalogue entry, version document, asset
 * index, then the files with their hashes. Tests change a route, a document or the disk before the
 * run, so the order of those steps decides what is being tested. Request counts are the evidence
 * for what was reused, skipped or refused. Origins and repository are process-wide, so each test
 * sets them up and clears them again.
 */
#include "game/downloader/client_downloader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "api/version_list_repository/version_list_repository.hpp"
#include "config/origins.hpp"
#include "game/downloader/download_test_support.hpp"
#include "game/downloader/recording_reporter.hpp"
#include "game/util/paths.hpp"
#include "platform/digest/digest.hpp"
#include "platform/error_subject.hpp"
#include "platform/json/error.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/text.hpp"
#include "support/http/environment.hpp"
#include "support/http/scripted_server.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::game::downloader::client_downloader {
namespace {

namespace fs = std::filesystem;
namespace vlr = api::version_list_repository;
using namespace std::chrono_literals;
using error::ClientDownloaderError;
using test_support::block_on;
using test_support::failure;
using test_support::told;
using test_support::Told;
using testing::Recorded;
using wrenfold::testing::read_file;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;
using wrenfold::testing::http::DirectEnv;
using wrenfold::testing::http::Reply;
using wrenfold::testing::http::ScriptedServer;

std::string sha1(const std::string& s) { return digest::hash_hex(digest::Algorithm::Sha1, s); }

// A game version of real shape, served from one loopback server that stands
// in for Mojang's meta, resources and library hosts.
class VanillaDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        // All three origins lead to the same server, so routes are told apart by path alone and
        // must not collide between the three hosts.
        for (const char* origin : {"mojang_meta", "mojang_resources", "mojang_libraries"})
            config::origins::replace(origin, server.origin());
        vlr::VersionsRepository repository;
        // Only 1.20.1 gets a document from serve(). The snapshot has a catalogue entry but no
        // route until a test adds one.
        repository.minecraft_versions.versions.push_back(
            vlr::Version{.id = "1.20.1", .type = vlr::Type::Release, .url = server.url("/v1/packages/1.20.1.json")});
        repository.minecraft_versions.versions.push_back(
            vlr::Version{.id = "23w14a", .type = vlr::Type::Snapshot, .url = server.url("/v1/packages/23w14a.json")});
        vlr::set_version_repository(std::move(repository));
        serve();
    }
    void TearDown() override {
        // Both settings outlive the fixture. Left in place, they would send a later test to the
        // address of a server that has gone away.
        config::origins::reset();
        *vlr::VERSION_REPOSITORY.lock() = nullptr;
    }

    // Registers the body at url_path and also returns the JSON descriptor for it, so sha1 and size
    // match what is served. With the body "lzma", for example, the descriptor says size 4. A test
    // that wants a failure replaces the route afterwards and leaves the descriptor alone.
    std::string artifact(const std::string& path, const std::string& body, const std::string& url_path) {
        server.route(url_path, Reply::text(body));
        return fmt::format(R"({{"path":"{}","sha1":"{}","size":{},"url":"{}"}})", path, sha1(body), body.size(),
                           server.url(url_path));
    }

    // Builds from the leaves upwards, because each document carries the sha1 and size of what it
    // refers to: objects go into the asset index, and the index and libraries go into the version
    // document. Changing a body after its parent was built makes the verification fail.
    void serve() {
        server.route("/client.jar", Reply::text(client_jar));
        // Kept ascending by name and with differing contents, so that each object has its own hash
        // and route. The asset index tests write the sizes 1200 and 40000 out as literals, so the
        // first two bodies must keep these lengths.
        objects = {{"icons/icon_16x16.png", std::string(1200, 'i')},
                   {"minecraft/sounds/ambient/cave/cave1.ogg", std::string(40000, 's')},
                   {"pack.mcmeta", "{\"pack\":{}}"}};
        std::string members;
        for (const auto& [name, body] : objects) {
            const std::string h = sha1(body);
            // Objects are addressed by content: the first two hex digits of the hash form the
            // folder, the full hash the file name. The same layout is expected below
            // assets/objects on disk.
            server.route("/" + h.substr(0, 2) + "/" + h, Reply::text(body));
            members += fmt::format(R"("{}":{{"hash":"{}","size":{}}},)", name, h, body.size());
        }
        // Three entries that must be left out without failing the run: one has no hash, one a
        // negative size, one a fractional size. The expected count of ten results holds only if
        // none of them becomes a download.
        members += R"("skipped/no-hash":{"size":4},"skipped/negative":{"hash":"00","size":-1},)";
        members += R"("skipped/fraction":{"hash":"0000000000000000000000000000000000000000","size":1.5})";
        asset_index = "{\"objects\":{" + members + "}}";
        server.route("/indexes/5.json", Reply::text(asset_index));

        // The archive is built inside the game folder because the zip helper writes to a path. It
        // is then read into memory and removed, so that the download starts with an empty folder.
        // The entries cover a nested path, an upper-case extension, a path that climbs out and a
        // plain library name.
        wrenfold::testing::zip::write_raw_zip(
            dir / "natives.jar", {wrenfold::testing::zip::stored("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"),
                                  wrenfold::testing::zip::stored("linux/x64/org/lwjgl/liblwjgl.so", "lwjgl native"),
                                  wrenfold::testing::zip::stored("libupper.SO", "skipped"),
                                  wrenfold::testing::zip::stored("../escape.so", "skipped"),
                                  wrenfold::testing::zip::stored("libglfw.so", "glfw native")});
        natives_zip = read_file(dir / "natives.jar");
        fs::remove(dir / "natives.jar");
        // Four ways to describe a library: a full artifact, a bare name whose path and address
        // must be derived, one whose rule allows only osx, and one that has nothing but a Linux
        // natives classifier. Doubled braces are the escape for a literal brace in fmt.
        const std::string libraries = fmt::format(
            R"([{{"name":"com.mojang:brigadier:1.1.8","downloads":{{"artifact":{}}}}},
                {{"name":"org.plain:nodl:2.0"}},
                {{"name":"com.example:mac-only:1.0","rules":[{{"action":"allow","os":{{"name":"osx"}}}}],
                  "downloads":{{"artifact":{}}}}},
                {{"name":"org.lwjgl:lwjgl:3.3.1","downloads":{{"classifiers":{{"natives-linux":{}}}}}}}])",
            artifact("com/mojang/brigadier/1.1.8/brigadier-1.1.8.jar", brigadier, "/maven/brigadier.jar"),
            artifact("com/example/mac-only/1.0/mac-only-1.0.jar", "mac", "/maven/mac-only.jar"),
            artifact("org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar", natives_zip, "/maven/lwjgl-natives.jar"));
        // The address derived from org.plain:nodl:2.0: dots in the group turn into slashes, then
        // come name, version and name-version.jar. No sha1 is published for it, so the body is
        // free to be anything.
        server.route("/org/plain/nodl/2.0/nodl-2.0.jar", Reply::text("no downloads block"));

        // Has to follow the asset index and the libraries, whose hashes and descriptors it embeds.
        // The run of sha1, size and totalSize in the assetIndex entry is text that serve_index()
        // searches for, so those keys must stay adjacent and in this order.
        version_json = fmt::format(
            R"({{"id":"1.20.1","type":"release","mainClass":"net.minecraft.client.main.Main",
                "downloads":{{"client":{{"sha1":"{}","size":{},"url":"{}"}}}},
                "assetIndex":{{"id":"5","sha1":"{}","size":{},"totalSize":1,"url":"{}"}},
                "javaVersion":{{"component":"java-runtime-gamma","majorVersion":17}},
                "libraries":{}}})",
            sha1(client_jar), client_jar.size(), server.url("/client.jar"), sha1(asset_index), asset_index.size(),
            server.url("/indexes/5.json"), libraries);
        server.route("/v1/packages/1.20.1.json", Reply::json(version_json));

        server.route(std::string(kJavaRuntimeIndexPath), Reply::json(java_index()));
        // Two of the six entries are to be fetched: bin/java and libjvm.so. The directory and the
        // link yield no download, and the absolute path and the climbing path must be refused. The
        // refused files and the lzma variant still have working routes, so a wrong request would
        // show up in the server's record and not just fail.
        server.route("/runtime/gamma-17.json", Reply::json(fmt::format(
                                                   R"({{"files":{{
            "bin":{{"type":"directory"}},
            "bin/java":{{"type":"file","executable":true,"downloads":{{"raw":{},"lzma":{}}}}},
            "lib/server/libjvm.so":{{"type":"file","downloads":{{"raw":{}}}}},
            "legal/LICENSE":{{"type":"link","target":"../LICENSE"}},
            "/etc/evil":{{"type":"file","downloads":{{"raw":{}}}}},
            "lib/../../../evil":{{"type":"file","downloads":{{"raw":{}}}}}}}}})",
                                                   artifact("", java_bin, "/rt/java"),
                                                   artifact("", "lzma", "/rt/java.lzma"),
                                                   artifact("", "jvm library", "/rt/libjvm.so"),
                                                   artifact("", "evil", "/rt/evil"), artifact("", "evil", "/rt/evil"))));
    }

    // Serves `index` as the version's asset index.
    void serve_index(const std::string& index) {
        // Rebuilds the text of the current entry from the current asset_index, which finds it in
        // the version document again. This is why the function can be called repeatedly within one
        // test.
        const std::string entry = fmt::format(R"("sha1":"{}","size":{},"totalSize")", sha1(asset_index), asset_index.size());
        const auto at = version_json.find(entry);
        ASSERT_NE(at, std::string::npos);
        version_json.replace(at, entry.size(),
                             fmt::format(R"("sha1":"{}","size":{},"totalSize")", sha1(index), index.size()));
        // Must come after the replacement above, since the search text is made from the old index.
        // From here on, index and version document agree again and both routes are renewed.
        asset_index = index;
        server.route("/indexes/5.json", Reply::text(asset_index));
        server.route("/v1/packages/1.20.1.json", Reply::json(version_json));
    }

    // The build 21.0.1 is listed before 17.0.8, so a request for 17 has to look at the version
    // names and cannot just take the first. The sha1 "00" and size 1 given for each manifest do
    // not match the manifest served, and the tests expect it to be accepted all the same.
    std::string java_index() const {
        const auto build = [&](const std::string& name, const std::string& manifest_path) {
            return fmt::format(R"({{"availability":{{"group":1,"progress":100}},
                "manifest":{{"sha1":"00","size":1,"url":"{}"}},
                "version":{{"name":"{}","released":"2023-07-18T10:20:30+00:00"}}}})",
                               server.url(manifest_path), name);
        };
        // On linux jre-legacy is present with an empty list, which is a different case from a
        // component that is not listed at all.
        return fmt::format(R"({{"linux":{{"java-runtime-gamma":[{},{}],"jre-legacy":[]}},
                               "windows-x64":{{"java-runtime-gamma":[]}}}})",
                           build("21.0.1", "/runtime/gamma-21.json"), build("17.0.8", "/runtime/gamma-17.json"));
    }

    std::vector<DownloadResult> download(const std::string& id = "1.20.1") {
        return block_on(ClientDownloader::download_vanilla_version(id, dir.path(), recorded.reporter));
    }
    // Takes another game folder and passes no reporter. A failure leaves block_on as an exception,
    // which the test for unwritable folders catches.
    std::vector<DownloadResult> download_into(const fs::path& g) {
        return block_on(ClientDownloader::download_vanilla_version("1.20.1", g));
    }

    DirectEnv env;
    TempDir dir{"vanilla"};
    ScriptedServer server;
    Recorded recorded;
    std::string client_jar = std::string(90000, 'c');
    std::string brigadier = "brigadier classes";
    std::string java_bin = "#!/bin/sh\necho java\n";
    // Filled by serve(). The asset index and the version document change together in
    // serve_index(), as one holds the sha1 and size of the other.
    std::string natives_zip, asset_index, version_json;
    std::vector<std::pair<std::string, std::string>> objects;
};

TEST_F(VanillaDownload, AVersionLandsCompleteAndASecondRunAsksForNothing) {
    const auto results = download();
    const fs::path g = dir.path();
    EXPECT_EQ(read_file(g / "versions/1.20.1/1.20.1.json"), version_json);
    EXPECT_EQ(read_file(g / "versions/1.20.1/1.20.1.jar"), client_jar);
    EXPECT_EQ(read_file(g / "assets/indexes/5.json"), asset_index);
    for (const auto& [name, body] : objects) {
        const std::string h = sha1(body);
        EXPECT_EQ(read_file(g / "assets/objects" / h.substr(0, 2) / h), body) << name;
    }
    EXPECT_EQ(read_file(g / "libraries/com/mojang/brigadier/1.1.8/brigadier-1.1.8.jar"), brigadier);
    EXPECT_EQ(read_file(g / "libraries/org/plain/nodl/2.0/nodl-2.0.jar"), "no downloads block");
    // The rule allows this library on osx alone, so on Linux not even its folder may appear.
    EXPECT_FALSE(fs::exists(g / "libraries/com/example/mac-only"));
    // The component name occurs twice in the path, with the platform between the two.
    const fs::path runtime = g / "runtime/java-runtime-gamma/linux/java-runtime-gamma";
    EXPECT_EQ(read_file(runtime / "bin/java"), java_bin);
    // Asks the system whether this user may run the file, which shows that the manifest's
    // executable flag reached the permission bits.
    EXPECT_EQ(::access((runtime / "bin/java").c_str(), X_OK), 0);
    EXPECT_EQ(read_file(runtime / "lib/server/libjvm.so"), "jvm library");
    EXPECT_FALSE(fs::exists(runtime / "legal"));
    EXPECT_TRUE(server.requests("/rt/evil").empty());
    // The manifest offers both a raw and an lzma form of bin/java, and the raw one is the one
    // taken.
    EXPECT_TRUE(server.requests("/rt/java.lzma").empty());
    EXPECT_TRUE(server.requests("/runtime/gamma-21.json").empty());  // "17" picks the second build

    // Natives: by bare file name, native extensions only, nothing outside.
    const fs::path natives = g / "versions/1.20.1/natives/natives-linux";
    EXPECT_EQ(read_file(natives / "liblwjgl.so"), "lwjgl native");
    EXPECT_EQ(read_file(natives / "libglfw.so"), "glfw native");
    EXPECT_FALSE(fs::exists(natives / "libupper.SO"));
    EXPECT_FALSE(fs::exists(natives / "MANIFEST.MF"));
    // This is where "../escape.so" would land if it were resolved against natives-linux: one
    // folder up.
    EXPECT_FALSE(fs::exists(g / "versions/1.20.1/natives/escape.so"));

    // One result per batch item: 2 runtime files, client, index, 3 objects, 3 libraries.
    EXPECT_EQ(results.size(), 10u);
    EXPECT_EQ(server.requests("/v1/packages/1.20.1.json").size(), 1u);
    EXPECT_EQ(server.requests("/indexes/5.json").size(), 2u);  // the object list, then the batch's copy
    EXPECT_EQ(server.requests("/client.jar").size(), 1u);

    const auto calls = recorded.calls();
    // The checks below index from the end with size() - 5. The size is unsigned, so a short list
    // would wrap around to a huge index; ASSERT stops the test before that.
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(calls[0], "phase verifying 10");
    EXPECT_EQ(calls[1], "progress 10");
    // The byte total adds up the sizes stated in the documents. The library without a downloads
    // block has no stated size, so its 18 bytes are missing here on purpose, although it counts
    // among the 10 items.
    std::uint64_t total = java_bin.size() + std::string("jvm library").size() + client_jar.size() +
                          asset_index.size() + brigadier.size() + natives_zip.size();
    for (const auto& [_, body] : objects) total += body.size();
    EXPECT_EQ(calls[2], fmt::format("phase downloading {}", total));
    // The first "done" closes the download. Unpacking then reports a phase of its own for the
    // single natives jar, with its own item, progress and "done", so a reporter sees two completed
    // phases in one run.
    EXPECT_EQ(calls[calls.size() - 5], "done");
    EXPECT_EQ(calls[calls.size() - 4], "phase unpacking 1");
    EXPECT_EQ(calls[calls.size() - 3],
              "item " + (g / "libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar").string());
    EXPECT_EQ(calls[calls.size() - 2], "progress 1");
    EXPECT_EQ(calls.back(), "done");

    const auto requests = server.requests().size();
    // The altered text acts as a probe: if the second run unpacked the natives over existing
    // files, "glfw native" would be back.
    write_file(natives / "libglfw.so", "kept as it is");
    const auto again = download();
    EXPECT_EQ(again.size(), 8u);  // the runtime is installed now: its files are not asked for
    EXPECT_EQ(server.requests().size(), requests);
    EXPECT_EQ(read_file(natives / "libglfw.so"), "kept as it is");
}

TEST_F(VanillaDownload, CatalogueLookupComesFirstAndIgnoresLetterCase) {
    // Missing, naming the version, with the page's sentence for it.
    EXPECT_EQ(
        told(ClientDownloader::download_vanilla_version("1.19", dir.path())),
        (Told{
            "Version not found", {.kind = ErrorKind::Missing, .reason = "err.versionMissing|1.19"}, "1.19"}));
    // A complete version document on disk is no help to an id that the catalogue lacks, because
    // the catalogue is consulted before the folder.
    write_file(dir / "versions/1.99/1.99.json", version_json);
    EXPECT_EQ(failure(ClientDownloader::download_vanilla_version("1.99", dir.path())),
              "Version not found");
    // A snapshot id in capitals finds its entry; its files carry the id as given.
    server.route("/v1/packages/23w14a.json", Reply::json("{\"id\": "));
    // The served document is cut off, so reaching a parse error proves that 23W14A was matched to
    // the entry 23w14a and its address was requested.
    const auto text = failure(ClientDownloader::download_vanilla_version("23W14A", dir.path()));
    EXPECT_TRUE(text.starts_with("parse error at line 1")) << text;
    EXPECT_EQ(server.requests("/v1/packages/23w14a.json").size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "versions/23W14A/23W14A.json"));  // a document that does not parse is not kept
    *vlr::VERSION_REPOSITORY.lock() = nullptr;
    // A repository that was never set is reported differently from a version that the repository
    // does not list.
    EXPECT_EQ(failure(ClientDownloader::download_vanilla_version("1.20.1", dir.path())),
              "Version repository not initialized");
}

TEST_F(VanillaDownload, AVersionJsonOnDiskIsUsedAndOneThatIsNotUtf8IsFetchedAgain) {
    // Valid JSON that lacks the needed parts is still taken from disk. The run then fails on its
    // content, and the empty request list confirms that the server's copy was not asked for.
    write_file(dir / "versions/1.20.1/1.20.1.json", "{\"id\":\"1.20.1\"}");
    EXPECT_EQ(failure(ClientDownloader::download_vanilla_version("1.20.1", dir.path())),
              "missing downloads");
    EXPECT_TRUE(server.requests("/v1/packages/1.20.1.json").empty());
    // The bytes 0xff and 0xfe cannot occur in UTF-8. A file that is not text is replaced from the
    // server, whereas a text file with broken JSON is reported as damaged, as a later test checks.
    write_file(dir / "versions/1.20.1/1.20.1.json", "\xff\xfe{}");
    download();
    EXPECT_EQ(read_file(dir / "versions/1.20.1/1.20.1.json"), version_json);
}

TEST_F(VanillaDownload, FailedFilesAreCountedAndTheRestStillLands) {
    server.route("/maven/brigadier.jar", Reply::status(404));
    EXPECT_EQ(failure(ClientDownloader::download_vanilla_version("1.20.1", dir.path(), recorded.reporter)),
              "1 file(s) failed to download or verify: brigadier-1.1.8.jar");
    // The failure is raised at the end: the client jar has landed and even the natives have been
    // unpacked by the time the caller hears of the missing library.
    EXPECT_TRUE(fs::exists(dir / "versions/1.20.1/1.20.1.jar"));
    EXPECT_TRUE(fs::exists(dir / "versions/1.20.1/natives/natives-linux/liblwjgl.so"));
}

TEST_F(VanillaDownload, DestinationsFromTheDocumentStayInsideTheirFolders) {
    namespace mvm = model::minecraft_version_manifest;
    // The parsed manifest is altered in memory and handed over directly, which bypasses the
    // catalogue and the copy on disk. Dropping the Java version keeps the runtime out of this
    // part.
    auto manifest = mvm::parse_manifest(version_json);
    manifest.java_version.reset();
    // One bad destination comes from an explicit path, the other from a name whose derived path
    // would contain "..". Both have to be caught, since either can supply the destination.
    manifest.libraries[0].downloads->artifact->path = "../../outside.jar";
    manifest.libraries[1].name = "org.plain:..:2.0";
    const auto text = failure(ClientDownloader::download_by_manifest(manifest, dir.path()));
    // The first refused library is spelled out in the text and the second is folded into "and 1
    // more".
    EXPECT_EQ(text, "2 file(s) failed to download or verify: library "
                    "\"../../outside.jar\": \"..\" path component: \"../../outside.jar\" and 1 more");
    // Counted from the libraries folder, "../../outside.jar" climbs past the game folder into its
    // parent. The next line also covers climbing a single level.
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "outside.jar"));
    EXPECT_FALSE(fs::exists(dir / "outside.jar"));

    // Parsed afresh to undo the edits above. A bad version id or runtime component ends the whole
    // download with its own message and is not counted as one failed file.
    manifest = mvm::parse_manifest(version_json);
    manifest.id = "../escape";
    EXPECT_TRUE(failure(ClientDownloader::download_by_manifest(manifest, dir.path())).starts_with(
        "invalid version id"));
    manifest.id = "1.20.1";
    manifest.java_version->component = "../jre";
    EXPECT_TRUE(failure(ClientDownloader::download_by_manifest(manifest, dir.path())).starts_with(
        "invalid Java runtime component"));
}

TEST_F(VanillaDownload, AnInstalledRuntimeNeedsAnExecutableJava) {
    const fs::path java = util::runtime_bin(dir.path(), "java-runtime-gamma", false);
    fs::create_directories(dir / "runtime/java-runtime-gamma");  // a folder alone is not a runtime
    download();
    // One request for the runtime index shows that the empty folder made above was not taken for
    // an installed runtime.
    EXPECT_EQ(server.requests(std::string(kJavaRuntimeIndexPath)).size(), 1u);
    EXPECT_TRUE(java_runtime_installed(dir.path(), "java-runtime-gamma"));
    // All three execute bits are removed while the files and the marker stay in place, so the
    // permission alone turns the answer to false.
    fs::permissions(java, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    EXPECT_FALSE(java_runtime_installed(dir.path(), "java-runtime-gamma"));
}

// A runtime is installed only once every file of it landed: bin/java alone is
// what a first install cut short leaves, and the next download completes it.
TEST_F(VanillaDownload, ARuntimeLeftIncompleteIsCompletedFetchingOnlyWhatIsMissing) {
    const fs::path runtime = dir / "runtime/java-runtime-gamma/linux/java-runtime-gamma";
    write_file(runtime / "bin/java", java_bin);
    // Both content and permission are right, so what keeps this runtime from counting as installed
    // is the rest of it, not java itself.
    fs::permissions(runtime / "bin/java", fs::perms::owner_all);
    EXPECT_FALSE(java_runtime_installed(dir.path(), "java-runtime-gamma"));

    download();
    EXPECT_EQ(server.requests(std::string(kJavaRuntimeIndexPath)).size(), 1u);
    // The java already there matches the manifest's sha1 and size and is kept. Only the library is
    // requested.
    EXPECT_TRUE(server.requests("/rt/java").empty());
    EXPECT_EQ(server.requests("/rt/libjvm.so").size(), 1u);
    EXPECT_EQ(read_file(runtime / "lib/server/libjvm.so"), "jvm library");
    EXPECT_TRUE(fs::is_regular_file(dir / "runtime/java-runtime-gamma/installed.json"));
    EXPECT_TRUE(java_runtime_installed(dir.path(), "java-runtime-gamma"));

    // Installed: later downloads do not ask for its list again.
    download();
    EXPECT_EQ(server.requests(std::string(kJavaRuntimeIndexPath)).size(), 1u);
    // Every runtime file is still there, but without this marker the runtime no longer counts as
    // installed.
    fs::remove(dir / "runtime/java-runtime-gamma/installed.json");
    EXPECT_FALSE(java_runtime_installed(dir.path(), "java-runtime-gamma"));
}

TEST_F(VanillaDownload, ARuntimeFileThatFailsLeavesTheRuntimeToBeCompletedNextTime) {
    server.route("/rt/libjvm.so", Reply::status(404));
    EXPECT_EQ(failure(ClientDownloader::download_vanilla_version("1.20.1", dir.path())),
              "1 file(s) failed to download or verify: libjvm.so");
    // bin/java landed in the failed run, but the runtime is not marked as installed until all its
    // files are there. That lets the next run pick up where this one stopped.
    EXPECT_TRUE(fs::exists(util::runtime_bin(dir.path(), "java-runtime-gamma", false)));
    EXPECT_FALSE(java_runtime_installed(dir.path(), "java-runtime-gamma"));

    server.route("/rt/libjvm.so", Reply::text("jvm library"));
    download();
    // One request over both runs: the second run verified the java on disk and did not fetch it
    // again.
    EXPECT_EQ(server.requests("/rt/java").size(), 1u);
    EXPECT_TRUE(java_runtime_installed(dir.path(), "java-runtime-gamma"));
}

// A runtime that an older version put in place has no marker: while its list
// cannot be fetched it is used as it is, and only a runtime without java fails.
TEST_F(VanillaDownload, AnUnmarkedRuntimeIsUsedAsItIsWhileItsListCannotBeHad) {
    server.route(std::string(kJavaRuntimeIndexPath), Reply::status(503));
    const auto text = failure(ClientDownloader::download_vanilla_version("1.20.1", dir.path()));
    // With neither java on disk nor a list to install from, the run has nothing to fall back on,
    // and the error says which list was missing.
    EXPECT_NE(text.find("Java runtime list"), std::string::npos) << text;

    const fs::path java = util::runtime_bin(dir.path(), "java-runtime-gamma", false);
    write_file(java, java_bin);
    fs::permissions(java, fs::perms::owner_all);
    // Eight results are the usual ten without the two runtime files, as no list was there to name
    // them. The runtime stays unmarked afterwards.
    EXPECT_EQ(download().size(), 8u);
    EXPECT_FALSE(java_runtime_installed(dir.path(), "java-runtime-gamma"));
}

TEST_F(VanillaDownload, AFullDiskSaysSoAndNamesTheFolder) {
    wrenfold::testing::SmallDisk disk(4, "vanilla-disk");
    // The test needs a real small file system. Where it cannot be mounted, the test is skipped and
    // gives the reason.
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    const fs::path g = disk / "game";
    // Written before the disk is filled, so the run gets past the version document and stops at
    // the space needed for the batch of ten files.
    write_file(g / "versions/1.20.1/1.20.1.json", version_json);
    disk.fill(0);
    const auto text = failure(ClientDownloader::download_vanilla_version("1.20.1", g));
    EXPECT_TRUE(text.starts_with("The disk is full: not enough free space in " + text::quoted(g) + " for 10 file(s)"))
        << text;
    EXPECT_FALSE(java_runtime_installed(g, "java-runtime-gamma"));

    disk.release();
    // The same folder completes once there is room, so the failed attempt left nothing behind that
    // blocks a retry.
    EXPECT_EQ(download_into(g).size(), 10u);
    EXPECT_TRUE(java_runtime_installed(g, "java-runtime-gamma"));
}

// A game folder that cannot be written: the failure names the folder (or the
// file in it) and says why, by its kind rather than by its wording.
TEST_F(VanillaDownload, AGameFolderThatCannotBeWrittenNamesItselfAndWhy) {
    wrenfold::testing::SmallDisk disk(4, "vanilla-unwritable");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    struct Case {
        const char* name;
        std::function<fs::path()> prepare;  // the game folder, made unwritable
        ErrorKind kind;
    };
    // The preparations are stored as functions and run one by one in the loop. Run together, the
    // read-only or full disk would spoil the other cases. The file names differ from case to case,
    // so files left by earlier ones do not matter.
    const Case cases[] = {
        {"a file where the folder goes",
         [&] {
             write_file(disk / "taken", "not a folder");
             return disk / "taken";
         },
         ErrorKind::File},
        {"a file where its parent goes",
         [&] {
             write_file(disk / "parent", "not a folder");
             return disk / "parent" / "game";
         },
         ErrorKind::File},
        {"a read-only disk",
         [&] {
             EXPECT_TRUE(disk.set_read_only(true));
             return disk / "game";
         },
         ErrorKind::Permission},
        {"a full disk",
         [&] {
             disk.fill(0);
             return disk / "game";
         },
         ErrorKind::Disk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path g = c.prepare();
        std::exception_ptr caught;
        try {
            (void)download_into(g);
        } catch (...) {
            // Kept as a pointer so that kind, subject and text can all be taken from the same
            // exception, whatever its type.
            caught = std::current_exception();
        }
        ASSERT_TRUE(caught);
        EXPECT_EQ(classify(caught).kind, c.kind) << error_text(caught);
        // The folder itself, or the first file that could not be written in it.
        const std::string subject = subject_of(caught);
        // A prefix check, because the subject may be the folder or a file below it, depending on
        // which write failed first.
        EXPECT_TRUE(subject.starts_with(text::display(g))) << subject;
        EXPECT_NE(error_text(caught).find(text::quoted(fs::path(subject))), std::string::npos) << error_text(caught);
        // Undoes the case before the next one. ASSERT is used here because a disk that stayed
        // read-only would make the later cases fail for the wrong reason.
        ASSERT_TRUE(disk.set_read_only(false));
        disk.release();
    }
}

// The asset index as a tree reader sees it: objects ascending by name, the last
// of a repeated key counts, entries without a usable hash and size are left out.
TEST_F(VanillaDownload, TheAssetIndexDecidesWhichObjectsAreFetchedAndInWhatOrder) {
    const auto obj = [&](std::size_t i) {
        return fmt::format(R"({{"hash":"{}","size":{}}})", sha1(objects[i].second), objects[i].second.size());
    };
    const std::string h0 = sha1(objects[0].second), h1 = sha1(objects[1].second);
    struct Case {
        std::string index;
        // Indices into the fixture's objects, not positions in the index text. An empty list means
        // that no object may be requested.
        std::vector<std::size_t> fetched;  // the objects, in the order of the batch
    };
    // In the first case z, a and m stand for objects 0, 1 and 2; sorted by key that gives 1, 2, 0.
    // In the second the later "a" wins, giving 2, 1. Next, a last "a" that is an array leaves
    // nothing. A repeated "objects" replaces the earlier one whole. Repeated keys inside an entry
    // follow the same rule: hash h0 wins for "a", while 5 spoils "b". In the last case 1.2e3
    // equals 1200 but is not written as an integer, so it is left out like the negative, quoted,
    // absent, oversized and null sizes.
    const std::vector<Case> cases = {
        {fmt::format(R"({{"objects":{{"z":{},"a":{},"m":{}}}}})", obj(0), obj(1), obj(2)), {1, 2, 0}},
        {fmt::format(R"({{"objects":{{"a":{},"b":{},"a":{}}}}})", obj(0), obj(1), obj(2)), {2, 1}},
        {fmt::format(R"({{"objects":{{"a":{},"a":[1]}},"other":{{"objects":1}}}})", obj(0)), {}},
        {fmt::format(R"({{"objects":{{"a":{}}},"objects":{{"b":{}}}}})", obj(0), obj(1)), {1}},
        {fmt::format(R"({{"objects":{{"a":{{"hash":"00","size":1,"hash":"{}","size":1200,"x":{{"y":[]}}}},)"
                     R"("b":{{"hash":"{}","size":40000,"hash":5}}}}}})",
                     h0, h1),
         {0}},
        {fmt::format(R"({{"objects":{{"a":{{"hash":"{0}","size":1.2e3}},"b":{{"hash":"{0}","size":-1}},)"
                     R"("c":{{"hash":"{0}","size":"1200"}},"d":{{"hash":"{0}"}},)"
                     R"("e":{{"hash":"{0}","size":99999999999999999999999}},"f":{{"hash":"{0}","size":null}}}}}})",
                     h0),
         {}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(cases[c].index);
        serve_index(cases[c].index);
        const auto object_path = [&](std::size_t i) {
            const std::string h = sha1(objects[i].second);
            return "/" + h.substr(0, 2) + "/" + h;
        };
        // The server and its record are shared by all cases, so the counts are taken beforehand
        // and compared as differences.
        std::vector<std::size_t> before;
        for (std::size_t i = 0; i < objects.size(); ++i) before.push_back(server.requests(object_path(i)).size());
        // A fresh folder for each case, as an object left by an earlier one would be reused and
        // not requested.
        TempDir game("vanilla-assets");
        const auto results = block_on(ClientDownloader::download_vanilla_version("1.20.1", game.path()));
        std::vector<fs::path> asked;
        // Results also cover the client, libraries, runtime and index. Objects are recognised by
        // lying exactly two levels below assets/objects.
        for (const auto& r : results)
            if (r && fs::path(r->path).parent_path().parent_path() == game / "assets/objects") asked.push_back(r->path);
        std::vector<fs::path> expected;
        for (const std::size_t i : cases[c].fetched) {
            const std::string h = sha1(objects[i].second);
            expected.push_back(game / "assets/objects" / h.substr(0, 2) / h);
        }
        EXPECT_EQ(asked, expected);
        for (std::size_t i = 0; i < objects.size(); ++i) {
            const bool wanted = std::count(cases[c].fetched.begin(), cases[c].fetched.end(), i) != 0;
            EXPECT_EQ(server.requests(object_path(i)).size() - before[i], wanted ? 1u : 0u) << i;
        }
    }
}

// A document that does not read says which one it was: a version file or
// an asset index on disk is damaged, named by its path; the service's
// answer is unreadable. Neither is the player's input.
TEST_F(VanillaDownload, ADocumentThatDoesNotReadIsNamedAndNotThePlayersFault) {
    const fs::path version_file = dir / "versions/1.20.1/1.20.1.json";
    const fs::path index_file = dir / "assets/indexes/5.json";
    const std::string not_json = "{\"id\": ";
    const auto damaged_version = [&] { write_file(version_file, not_json); };
    const auto damaged_index = [&] {
        // A good version document has to be on disk first, or the run would stop there and never
        // read the index.
        write_file(version_file, version_json);
        write_file(index_file, "[]");
    };
    const auto served_version = [&] { server.route("/v1/packages/1.20.1.json", Reply::json(not_json)); };
    // The sha1 and size are adjusted to the new index, so only its content can be at fault. The
    // call also puts a readable version document back on the route that the case before it had
    // spoiled.
    const auto served_index = [&] { serve_index(R"({"objects":[]})"); };
    // An unreadable version document from the server has no subject, whereas an unreadable index
    // is named by its place on disk even when it was served.
    const struct {
        const char* name;
        std::function<void()> arrange;
        ErrorClass c;
        fs::path subject;
    } cases[] = {
        {"a damaged version file",
         damaged_version,
         {.kind = ErrorKind::Damaged, .reason = "err.versionFileDamaged|" + version_file.string()},
         version_file},
        {"a damaged asset index", damaged_index, {ErrorKind::Damaged, 0}, index_file},
        {"a version document served unreadable", served_version, {ErrorKind::Unreadable, 0}, {}},
        {"an asset index served without objects", served_index, {ErrorKind::Unreadable, 0}, index_file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what earlier cases left, since a file on disk would be used in place of the
        // served document. This has to happen before arrange(), which writes some of these files
        // itself.
        fs::remove_all(dir / "versions");
        fs::remove_all(dir / "assets");
        c.arrange();
        const Told t = told(ClientDownloader::download_vanilla_version("1.20.1", dir.path()));
        EXPECT_NE(t.text, "no failure");
        EXPECT_EQ(t.c, c.c) << t;
        EXPECT_EQ(t.subject, c.subject.string()) << t;
    }
}

TEST_F(VanillaDownload, ABrokenAssetIndexFailsWithTheReadersText) {
    // Takes the expected text from the JSON parser itself, so the test demands the same wording
    // from the index reader without fixing that wording here.
    const auto parse_error = [](const std::string& text) {
        try {
            (void)json::parse(text);
        } catch (const json::Error& e) {
            return std::string(e.what());
        }
        return std::string("parsed");
    };
    const std::string upper(40, 'A');
    // The first three are not valid JSON: cut off, followed by more text, and with a lone
    // surrogate. The next three parse but end up without an "objects" object; in the last of these
    // the second key, a number, wins. An upper-case hash is not skipped like a missing one but
    // counts as a failed file.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"objects":{"a":{"hash":"00","size":1})", parse_error(R"({"objects":{"a":{"hash":"00","size":1})")},
        {R"({"objects":{}} {})", parse_error(R"({"objects":{}} {})")},
        {R"({"objects":{"a":"\ud800"}})", parse_error(R"({"objects":{"a":"\ud800"}})")},
        {"[]", "missing asset objects"},
        {R"({"objects":[]})", "missing asset objects"},
        {R"({"objects":{},"objects":1})", "missing asset objects"},
        {fmt::format(R"({{"objects":{{"a":{{"hash":"{}","size":3}}}}}})", upper),
         "1 file(s) failed to download or verify: asset object \"a\": the hash is not 40 lower-case hexadecimal "
         "digits"},
    };
    for (const auto& [index, text] : cases) {
        SCOPED_TRACE(index);
        // Guards the table: if the parser accepted one of the inputs, the expected text would be
        // the placeholder and not an error.
        ASSERT_NE(text, "parsed");
        serve_index(index);
        TempDir game("vanilla-assets");
        EXPECT_EQ(failure(ClientDownloader::download_vanilla_version("1.20.1", game.path())),
                  text);
    }
}

TEST_F(VanillaDownload, JavaRuntimeBuildsAreChosenByVersionText) {
    server.route("/runtime/gamma-21.json", Reply::json(R"({"files":{}})"));
    // An empty version text takes the first listed build, 21.0.1. Its manifest was just set to
    // list no files, hence the empty result.
    EXPECT_TRUE(block_on(DownloadJava::download_java_pre("java-runtime-gamma", "", "/g")).empty());
    EXPECT_EQ(server.requests("/runtime/gamma-21.json").size(), 1u);
    // "17" passes over 21.0.1 and matches 17.0.8, whose manifest yields bin/java and libjvm.so
    // with paths below the given folder.
    const auto items = block_on(DownloadJava::download_java_pre("java-runtime-gamma", "17", "/g"));
    ASSERT_EQ(items.size(), 2u);
    std::vector<fs::path> paths;
    for (const auto& i : items) paths.push_back(i.path);
    EXPECT_NE(std::find(paths.begin(), paths.end(),
                        fs::path("/g/runtime/java-runtime-gamma/linux/java-runtime-gamma/lib/server/libjvm.so")),
              paths.end());
    const auto java = std::find_if(items.begin(), items.end(), [](auto& i) { return fs::path(i.path).filename() == "java"; });
    EXPECT_EQ(java->url, server.url("/rt/java"));
    EXPECT_EQ(java->sha1, sha1(java_bin));
    EXPECT_EQ(java->size, java_bin.size());

    // An empty build list and a component missing from the index give the same message when a
    // download is asked for. Merely listing the builds of an unknown component gives an empty list
    // and no failure.
    EXPECT_EQ(failure(DownloadJava::download_java_pre("jre-legacy", "8", "/g")),
              "No Java runtime is published for this platform");
    EXPECT_EQ(failure(DownloadJava::download_java_pre("java-runtime-delta", "", "/g")),
              "No Java runtime is published for this platform");
    EXPECT_TRUE(block_on(DownloadJava::get_available_java_loaders("java-runtime-delta")).empty());

    server.route("/runtime/gamma-21.json", Reply::status(404));
    const auto text = failure(DownloadJava::download_java_pre("java-runtime-gamma", "21", "/g"));
    EXPECT_NE(text.find("Java runtime manifest"), std::string::npos) << text;
    // The malformed entry belongs to another platform and another component, yet the call fails:
    // the list is parsed as a whole before anything is picked from it.
    server.route(std::string(kJavaRuntimeIndexPath), Reply::json(R"({"linux":{},"mac-os":{"x":[{"version":1}]}})"));
    const auto list_text = failure(DownloadJava::get_available_java_loaders("java-runtime-gamma"));
    EXPECT_TRUE(list_text.starts_with("Failed to parse Java runtime list response")) << list_text;
}

}  // namespace
}  // namespace wrenfold::game::downloader::client_downloader
