// The Forge and NeoForge drivers against a loopback maven and Prism meta: the
// game-version roads, the installer addresses and their checks, the library
// list of an installed document and the launch-wrapper version document.

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "game/downloader/client_downloader.hpp"
#include "game/downloader/error.hpp"
#include "game/downloader/modloader/forge_downloader.hpp"
#include "game/downloader/modloader/maven.hpp"
#include "platform/digest/digest.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "game/downloader/download_test_support.hpp"
#include "support/fake_game/fake_game.hpp"
#include "support/http/environment.hpp"
#include "support/http/fake_proxy.hpp"
#include "support/http/scripted_server.hpp"
#include "support/loaders/fake_installer_pack.hpp"
#include "support/loaders/loader_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"
#include "util/http/client.hpp"

namespace wrenfold::game::downloader::modloader::forge_downloader {
namespace {

namespace fs = std::filesystem;
namespace mvm = model::minecraft_version_manifest;
using namespace std::chrono_literals;
using test_support::block_on;
using test_support::failure;
using client_downloader::ClientDownloader;
using error::ClientDownloaderError;
using wrenfold::testing::read_file;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;
using wrenfold::testing::zip::write_zip;
using wrenfold::testing::http::CapturedRequest;
using wrenfold::testing::http::Reply;
using wrenfold::testing::http::ScriptedServer;

// Gives the lowercase-or-not hex text the fake mavens publish in their ".sha1" files, from the
// bytes they serve.
std::string sha1(std::string_view bytes) { return digest::hash_hex(digest::Algorithm::Sha1, bytes); }

// The rows sit on the edges where a field changes. The first flag is true up to 1.12.2 and false
// from 1.13; the second is true up to 1.5.1 and false from 1.5.2; the last field is "client" up to
// 1.2.5 and "universal" from 1.2.6. The snapshot "24w14a" has a row of its own, and "b1.7.3" gets
// the same values as 1.13.
TEST(ForgeRoads, ByGameVersion) {
    struct Case {
        std::string version;
        ForgeRoad road;
    } cases[] = {
        {"1.12.2", {true, false, "universal"}},      {"1.12.2-pre1", {true, false, "universal"}},
        {"1.13", {false, false, "universal"}},       {"1.14-pre1", {false, false, "universal"}},
        {"1.5", {true, true, "universal"}},          {"1.5.1", {true, true, "universal"}},
        {"1.5.2", {true, false, "universal"}},       {"1.2.5", {true, true, "client"}},
        {"1.2.6", {true, true, "universal"}},        {"24w14a", {false, true, "client"}},
        {"b1.7.3", {false, false, "universal"}},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_forge(c.version), c.road) << c.version;
}

TEST(ForgeInstallerUrls, SpecialVersionsAndTheBranchSuffix) {
    // "B" stands for the maven base. The usual form repeats game and Forge version in directory
    // and file name: 1.20.1 and 47.2.0 give "1.20.1-47.2.0" in both places.
    EXPECT_EQ(forge_installer_url("B", "1.20.1", "47.2.0"),
              "B/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar");
    // This one version carries the branch suffix "-mc172" in both the directory and the file name.
    EXPECT_EQ(forge_installer_url("B", "1.7.2", "10.12.2.1161"),
              "B/net/minecraftforge/forge/1.7.2-10.12.2.1161-mc172/forge-1.7.2-10.12.2.1161-mc172-installer.jar");
    // The dash in the game version becomes an underscore, "1.7.10-pre4" to "1.7.10_pre4", and
    // "-prerelease" is added.
    EXPECT_EQ(forge_installer_url("B", "1.7.10-pre4", "10.13.0.1150"),
              "B/net/minecraftforge/forge/1.7.10_pre4-10.13.0.1150-prerelease/"
              "forge-1.7.10_pre4-10.13.0.1150-prerelease-installer.jar");
    // The second address adds the game version as a suffix, filled up to three parts: 1.8 gives
    // "-1.8.0", while 1.7.10 has three already and stays.
    EXPECT_EQ(forge_installer_fallback_url("B", "1.8", "11.14.4.1577"),
              "B/net/minecraftforge/forge/1.8-11.14.4.1577-1.8.0/forge-1.8-11.14.4.1577-1.8.0-installer.jar");
    EXPECT_EQ(forge_installer_fallback_url("B", "1.7.10", "10.13.4.1614"),
              "B/net/minecraftforge/forge/1.7.10-10.13.4.1614-1.7.10/forge-1.7.10-10.13.4.1614-1.7.10-installer.jar");
}

TEST(ForgeVersionDocument, OnlyTheExactSequenceIsRemoved) {
    // The sequence is put in twice, once inside the list and once after it, so the test shows that
    // one call takes out both and leaves the text around them alone.
    std::string text = "{\n\t\"libraries\": [\n\t\t{}" + std::string(kRemovedLibrarySequence) + "\n\t]" +
                       std::string(kRemovedLibrarySequence) + "}";
    EXPECT_TRUE(remove_library_sequence(text));
    EXPECT_EQ(text, "{\n\t\"libraries\": [\n\t\t{}\n\t]}");
    // False means that nothing was found. A caller can tell from it that the document needs no
    // writing.
    EXPECT_FALSE(remove_library_sequence(text));
}

// Differs from the Fabric table in two ways: an unusable library is left out and does not stop the
// installation, and slashes at the end of a repository base are cut.
TEST(ForgeLibraries, ClassifiersArtifactsRepositoryBasesAndClimbingPathsSkipped) {
    auto manifest = json::from_text<mvm::MinecraftVersionManifest>(R"({"libraries":[
      {"name":"a:b:1","downloads":{"artifact":{"path":"a/b/1/b-1.jar","sha1":"s","size":3,"url":"https://x.test/b.jar"},
        "classifiers":{"z":{"path":"a/z.jar","sha1":"","size":0,"url":"https://x.test/z"},
                       "m":{"path":"a/m.jar","sha1":"","size":0,"url":""}}}},
      {"name":"c:d:2","url":"https://repo.test/m///"},
      {"name":"e:f:3"},
      {"name":"evil:x:1","downloads":{"artifact":{"path":"../../outside.jar","sha1":"","size":0,"url":"https://x.test/e"}}},
      {"name":"g:h:4","rules":[{"action":"disallow"}],"downloads":{"artifact":{"path":"g.jar","sha1":"","size":0,"url":"https://x.test/g"}}}
    ]})");
    const fs::path libs = "/g/libraries";
    const auto items = collect_library_downloads(manifest, libs);
    // The first library gives three entries: its classifiers in key order, "m" before "z", then
    // its artifact. "c:d:2" gives the fourth from its repository. "e:f:3" has neither downloads
    // nor a URL, "evil:x:1" climbs out of the directory and "g:h:4" is disallowed by its rule, so
    // these three give none.
    ASSERT_EQ(items.size(), 4u);
    // A classifier without a URL is still listed, with the URL left empty.
    EXPECT_EQ(items[0].url, "");
    EXPECT_EQ(items[0].path, libs / "a/m.jar");
    EXPECT_EQ(items[1].url, "https://x.test/z");
    EXPECT_EQ(items[2], (service::DownloadData{"https://x.test/b.jar", libs / "a/b/1/b-1.jar", "s", 3}));
    EXPECT_EQ(items[3].url, "https://repo.test/m/c/d/2/d-2.jar");
    EXPECT_EQ(items[3].path, libs / "c/d/2/d-2.jar");
}

// A Forge maven on the scripted server, the configured base with "///".
class ForgeMaven : public ::testing::Test {
  protected:
    // Points the Forge maven at the local server and prepares the bytes of a small but valid
    // installer. The inner block releases the configuration lock before the HTTP client is
    // replaced.
    void SetUp() override {
        {
            auto config = config::common_config::COMMON_CONFIG->lock();
            saved_ = config->network_settings;
            config->network_settings = {};
            // The surplus slashes must vanish, because the server's routes are set under
            // "/maven/net/..." with single ones.
            config->network_settings.forge_maven_base_url = server.url("/maven") + "///";
        }
        // Comes after the settings are in place, so that the tests do not go on with a client from
        // an earlier test.
        wrenfold::util::http::replace_http_client();
        // An archive that opens is enough for these tests; its one entry is an empty profile.
        write_zip(installer_bytes_path(), {{"install_profile.json", "{}"}});
        installer = read_file(installer_bytes_path());
    }
    // The settings go back first and the client is replaced after that, so the next test does not
    // inherit a client of this fixture.
    void TearDown() override {
        config::common_config::COMMON_CONFIG->lock()->network_settings = saved_;
        wrenfold::util::http::replace_http_client();
    }
    fs::path installer_bytes_path() const { return dir.path() / "installer.zip"; }

    // Serves `body` at `path` under /maven with its ".sha1" (or 404), HEAD answering `head`.
    void serve(const std::string& path, std::string body, std::optional<std::string> digest, int head = 200) {
        // The body is copied into the handler, which runs long after this call has returned. HEAD
        // and GET are told apart so that the probe for an address can fail or pass on its own.
        server.handle("/maven" + path, [body, head](const CapturedRequest& r) {
            if (r.method == "HEAD") return Reply::status(head);
            return Reply::text(body);
        });
        // The published digest ends in a line break, which the comparison has to tolerate. Passing
        // no digest makes the ".sha1" address answer 404.
        server.route("/maven" + path + ".sha1", digest ? Reply::text(*digest + "\n") : Reply::status(404));
    }
    // Runs just the step that fetches the installer, without running it. An empty result means
    // that the file in place was kept and nothing was downloaded.
    std::vector<service::DownloadResult> pre(const std::string& game, const std::string& forge, bool archive = false,
                                             std::string classifier = "universal") {
        return block_on(ClientDownloader::download_forge_version_pre(game, forge, launch, nullptr, archive,
                                                                     std::move(classifier)));
    }

    wrenfold::testing::http::DirectEnv env;
    TempDir dir;
    // Initialised from dir, which therefore has to stay declared before it.
    fs::path launch = dir.path() / "launch";
    ScriptedServer server;
    std::string installer;
    config::common_config::NetworkSettings saved_;
};

// Begins with "/" to fit the server's routes. For a file path the first character is cut with
// substr(1): joining an absolute path with "/" would discard the launch directory in front of it.
constexpr std::string_view kPath120 = "/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar";

TEST_F(ForgeMaven, AValidInstallerStaysAnInvalidOneIsReplacedAndChecked) {
    serve(std::string(kPath120), installer, sha1(installer));
    const fs::path file = launch / "libraries" / kPath120.substr(1);
    EXPECT_FALSE(pre("1.20.1", "47.2.0").empty());
    EXPECT_EQ(read_file(file), installer);
    EXPECT_EQ(server.requests("/maven" + std::string(kPath120)).size(), 2u);  // HEAD, GET

    // Counts requests to any address, so the probe and the digest are covered too: a valid
    // installer in place needs no network at all.
    const auto before = server.requests().size();
    EXPECT_TRUE(pre("1.20.1", "47.2.0").empty());
    EXPECT_EQ(server.requests().size(), before);

    // The file exists but is no archive, so its presence alone must not be taken as a finished
    // download.
    write_file(file, "not a zip");
    EXPECT_FALSE(pre("1.20.1", "47.2.0").empty());
    EXPECT_EQ(read_file(file), installer);
}

TEST_F(ForgeMaven, AMismatchedDigestLeavesNoInstallerAndSaysWhy) {
    // The file arrives whole, but the published digest belongs to other bytes, so only the
    // comparison can fail.
    serve(std::string(kPath120), installer, sha1("something else"));
    const std::string text = failure(ClientDownloader::download_forge_version_pre(
        "1.20.1", "47.2.0", launch, nullptr, false, "universal"));
    EXPECT_NE(text.find("Forge installer download failed: Verification("), std::string::npos) << text;
    // A refused file must not stay under its final name, where the next run would find an archive
    // that opens and keep it.
    EXPECT_FALSE(fs::exists(launch / "libraries" / kPath120.substr(1)));
}

// The installer's own failure goes with the text: its status or its digest,
// and the installer it was.
TEST_F(ForgeMaven, AnInstallerThatFailsToArriveSaysWhyAndWhich) {
    // One case fails on the status and the other on the digest, and the error class must keep them
    // apart.
    const struct {
        const char* name;
        Reply get;
        ErrorClass c;
    } cases[] = {
        {"the maven has no such file", Reply::status(404, "gone"), {ErrorKind::Http, 404}},
        {"another file than published", Reply::text("other bytes"), {ErrorKind::Damaged, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // HEAD is answered with 200 in both cases, so the probe accepts the address and the
        // failure comes from the GET. The reply is copied into the handler.
        server.handle("/maven" + std::string(kPath120), [get = c.get](const CapturedRequest& r) {
            return r.method == "HEAD" ? Reply::status(200) : get;
        });
        // The digest of the real installer: "other bytes" arrives with status 200 and fails
        // against it.
        server.route("/maven" + std::string(kPath120) + ".sha1", Reply::text(sha1(installer) + "\n"));
        try {
            pre("1.20.1", "47.2.0");
            ADD_FAILURE() << "no failure";
        } catch (const ClientDownloaderError& e) {
            EXPECT_TRUE(std::string_view(e.what()).starts_with(
                "Download definition: Forge installer download failed: "))
                << e.what();
            // The class has to survive the wrapping in the longer text: 404 stays an HTTP failure,
            // and the wrong digest counts as damage with status 0.
            EXPECT_EQ(e.error_class(), c.c);
            // The subject is the bare file name, without the maven address or the local directory.
            EXPECT_EQ(e.subject(), "forge-1.20.1-47.2.0-installer.jar");
        }
    }
}

TEST_F(ForgeMaven, AMissingFirstAddressFallsBackAndALoopbackMavenWithoutDigestIsAccepted) {
    // The usual address answers HEAD with 404, which sends the download on to the second one, with
    // "-1.8.0" added.
    serve("/net/minecraftforge/forge/1.8-11.14.4.1577/forge-1.8-11.14.4.1577-installer.jar", "", std::nullopt, 404);
    serve("/net/minecraftforge/forge/1.8-11.14.4.1577-1.8.0/forge-1.8-11.14.4.1577-1.8.0-installer.jar", installer,
          std::nullopt);
    EXPECT_FALSE(pre("1.8", "11.14.4.1577").empty());
    // The file is stored under the usual name without the suffix, so later steps need not know
    // which address delivered it.
    EXPECT_EQ(read_file(launch / "libraries/net/minecraftforge/forge/1.8-11.14.4.1577/"
                                 "forge-1.8-11.14.4.1577-installer.jar"),
              installer);
}

// The counterpart to the loopback case above: here the host is a name that is not loopback, and
// plain HTTP without a digest must be refused.
TEST_F(ForgeMaven, WithoutAPublishedDigestAPlainHttpMavenIsRefused) {
    // Lets the invented host name "maven.test" be reached through a local proxy, so that the
    // address looks remote while the scripted server still answers.
    wrenfold::testing::http::FakeProxy proxy;
    proxy.resolve("maven.test");
    {
        auto config = config::common_config::COMMON_CONFIG->lock();
        config->network_settings.proxy_settings = {.proxy_type = "HTTP", .ip = "127.0.0.1", .port = proxy.port()};
        config->network_settings.forge_maven_base_url = fmt::format("http://maven.test:{}/maven", server.port());
    }
    // The client made in SetUp precedes the proxy settings, so it is replaced once more after they
    // are set.
    wrenfold::util::http::replace_http_client();
    serve(std::string(kPath120), installer, std::nullopt);
    const std::string text = failure(ClientDownloader::download_forge_version_pre(
        "1.20.1", "47.2.0", launch, nullptr, false, "universal"));
    EXPECT_NE(text.find("publishes no SHA-1 and is not served over https"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(launch / "libraries" / kPath120.substr(1)));
    // Shows that the requests did go out through the proxy, so the refusal is no mere failure to
    // reach the host.
    EXPECT_FALSE(proxy.requests().empty());
    // The probe may have asked, but the installer itself must not be fetched when nothing can
    // confirm it.
    for (const auto& r : server.requests("/maven" + std::string(kPath120))) EXPECT_EQ(r.method, "HEAD");
}

TEST_F(ForgeMaven, TheTwoSpecialAddressesStoreTheInstallerUnderItsUsualName) {
    struct Case {
        std::string game, forge, served;
    } cases[] = {
        {"1.7.2", "10.12.2.1161",
         "/net/minecraftforge/forge/1.7.2-10.12.2.1161-mc172/forge-1.7.2-10.12.2.1161-mc172-installer.jar"},
        {"1.7.10-pre4", "10.13.0.1150",
         "/net/minecraftforge/forge/1.7.10_pre4-10.13.0.1150-prerelease/"
         "forge-1.7.10_pre4-10.13.0.1150-prerelease-installer.jar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.game);
        serve(c.served, installer, sha1(installer));
        // A result that is not empty means that the special address was asked and delivered the
        // file.
        EXPECT_FALSE(pre(c.game, c.forge).empty());
        // The local name is built from the versions as given: "1.7.10-pre4" keeps its dash here,
        // although the served path has an underscore.
        EXPECT_EQ(read_file(launch / "libraries/net/minecraftforge/forge" / (c.game + "-" + c.forge) /
                            ("forge-" + c.game + "-" + c.forge + "-installer.jar")),
                  installer);
        EXPECT_EQ(server.requests("/maven" + c.served).size(), 2u);  // HEAD, GET
    }
}

TEST_F(ForgeMaven, ASnapshotFetchesTheOldArchiveWithoutProbe) {
    const std::string path = "/net/minecraftforge/forge/24w14a-1.0/forge-24w14a-1.0-client.zip";
    serve(path, "archive bytes", sha1("archive bytes"));
    // The two last arguments are the values the road table gives for "24w14a".
    EXPECT_FALSE(pre("24w14a", "1.0", true, "client").empty());
    // The stored bytes are no archive, so this road takes the file on its digest and does not need
    // it to open.
    EXPECT_EQ(read_file(launch / "libraries" / path.substr(1)), "archive bytes");
    // Looks through the requests of the whole test, the digest's included, since nothing may be
    // probed on this road.
    for (const auto& r : server.requests()) EXPECT_NE(r.method, "HEAD");
}

TEST_F(ForgeMaven, AnEmptyVersionFailsFirst) {
    // The message comes back without the "Download definition: " that starts other failures in
    // this file, and the comparison is exact.
    EXPECT_EQ(failure(ClientDownloader::download_forge_version("1.20.1", "", launch)),
              "Forge loader version is empty");
    EXPECT_EQ(failure(ClientDownloader::download_neoforge_version("1.20.1", "", launch)),
              "NeoForge loader version is empty");
    // The version is checked before the network is used, so the server has seen no request.
    EXPECT_TRUE(server.requests().empty());
}

// The launch-wrapper road: vanilla 1.12.2 installed by hand.
class LegacyForge : public ForgeMaven {
  protected:
    // The base fixture goes first, because it sets the maven settings and the client that this one
    // builds on.
    void SetUp() override {
        ForgeMaven::SetUp();
        // Each origin gets a path of its own on the same server, such as "/prism_meta", so a test
        // can see which service a request was meant for.
        for (const char* origin : {"prism_meta", "forge_maven", "mojang_libraries"})
            config::origins::replace(origin, server.url(std::string("/") + origin));
        // The vanilla document holds little more than the argument line, which the new version
        // document must take over and extend.
        write_file(launch / "versions/1.12.2/1.12.2.json",
                   R"({"id":"1.12.2","minecraftArguments":"--username ${auth_player_name}"})");
    }
    // Undone in the reverse order of SetUp: the origins first, then the settings and the client.
    void TearDown() override {
        config::origins::reset();
        ForgeMaven::TearDown();
    }
    // Reads the version document written for the Forge version, named "1.12.2-forge-14.23.5.2860"
    // in directory and file alike.
    std::string document() { return read_file(launch / "versions/1.12.2-forge-14.23.5.2860/1.12.2-forge-14.23.5.2860.json"); }
    void run() {
        block_on(ClientDownloader::download_forge_legacy("1.12.2", "14.23.5.2860", launch));
    }
};

TEST_F(LegacyForge, FromTheMetaDocument) {
    // The library files have to be archives that open, or the second run below would fetch them
    // again; the installer's bytes serve for this.
    const std::string jar = read_file(installer_bytes_path());
    const std::string digest = sha1(jar);
    // The four libraries cover different sources: a full artifact, an artifact without a path
    // beside a repository URL, a bare name, and a path that climbs. The number 3 among the
    // tweakers must be passed over.
    server.route("/prism_meta/v1/net.minecraftforge/14.23.5.2860.json",
                 Reply::json(R"({"mainClass":"net.minecraft.launchwrapper.Launch","+tweakers":["a.T",3,"b.U"],
      "libraries":[{"name":"net.minecraftforge:forge:1.12.2-14.23.5.2860:universal",
                    "downloads":{"artifact":{"url":")" + server.url("/files/forge.jar") +
                             R"(","path":"f/forge.jar","sha1":")" + digest + R"("}}},
                   {"name":"org.ow2:asm:5.2","url":")" + server.url("/repo") + R"(//","downloads":{"artifact":{"url":"x"}}},
                   {"name":"lzma:lzma:0.0.1"},
                   {"name":"evil:e:1","downloads":{"artifact":{"url":"u","path":"../../e.jar"}}}]})"));
    server.route("/files/forge.jar", Reply::text(jar));
    server.route("/repo/org/ow2/asm/5.2/asm-5.2.jar", Reply::text(jar));
    // "lzma:lzma:0.0.1" names no source at all and is looked for in the Mojang library maven.
    server.route("/mojang_libraries/lzma/lzma/0.0.1/lzma-0.0.1.jar", Reply::text(jar));
    run();
    // The first library keeps its own path and URL, with size 0 because none was given. For
    // "org.ow2:asm:5.2" the artifact's "x" is ignored and the address built from the repository,
    // without its two extra slashes. The fourth library is missing. The tweakers are added to the
    // vanilla arguments in their order, a.T before b.U.
    const std::string expected = fmt::format(R"({{
  "id": "1.12.2-forge-14.23.5.2860",
  "inheritsFrom": "1.12.2",
  "libraries": [
    {{
      "downloads": {{
        "artifact": {{
          "path": "f/forge.jar",
          "sha1": "{}",
          "size": 0,
          "url": "{}"
        }}
      }},
      "name": "net.minecraftforge:forge:1.12.2-14.23.5.2860:universal"
    }},
    {{
      "downloads": {{
        "artifact": {{
          "path": "org/ow2/asm/5.2/asm-5.2.jar",
          "sha1": "",
          "size": 0,
          "url": "{}"
        }}
      }},
      "name": "org.ow2:asm:5.2"
    }},
    {{
      "downloads": {{
        "artifact": {{
          "path": "lzma/lzma/0.0.1/lzma-0.0.1.jar",
          "sha1": "",
          "size": 0,
          "url": "{}"
        }}
      }},
      "name": "lzma:lzma:0.0.1"
    }}
  ],
  "mainClass": "net.minecraft.launchwrapper.Launch",
  "minecraftArguments": "--username ${{auth_player_name}} --tweakClass a.T --tweakClass b.U",
  "releaseTime": "1970-01-01T00:00:00+00:00",
  "time": "1970-01-01T00:00:00+00:00",
  "type": "release"
}})",
                                             digest, server.url("/files/forge.jar"),
                                             server.url("/repo/org/ow2/asm/5.2/asm-5.2.jar"),
                                             server.url("/mojang_libraries/lzma/lzma/0.0.1/lzma-0.0.1.jar"));
    EXPECT_EQ(document(), expected);
    EXPECT_EQ(read_file(launch / "libraries/org/ow2/asm/5.2/asm-5.2.jar"), jar);
    // From launch/libraries the path "../../e.jar" would lead to this place beside the launch
    // directory, so a file here would show that the climb had worked.
    EXPECT_FALSE(fs::exists(dir.path() / "e.jar"));

    // A second run keeps the libraries that are there and open.
    const auto before = server.requests("/repo/org/ow2/asm/5.2/asm-5.2.jar").size();
    run();
    EXPECT_EQ(server.requests("/repo/org/ow2/asm/5.2/asm-5.2.jar").size(), before);
    // The run is repeatable: with the libraries kept, the same document results.
    EXPECT_EQ(document(), expected);
}

TEST_F(LegacyForge, WithoutMetaTheUniversalJarIsCheckedAgainstTheMaven) {
    const std::string path =
        "/forge_maven/net/minecraftforge/forge/1.12.2-14.23.5.2860/forge-1.12.2-14.23.5.2860-universal.jar";
    // A server error from the meta does not end the install; the universal jar is tried on the
    // Forge maven instead.
    server.route("/prism_meta/v1/net.minecraftforge/14.23.5.2860.json", Reply::status(500));
    server.route(path, Reply::text("not the published jar"));
    // The digest belongs to other bytes than the jar just routed, so the download must be turned
    // down after it has arrived.
    server.route(path + ".sha1", Reply::text(sha1(installer)));
    // The game does not start without its universal jar: the install stops, naming it.
    EXPECT_EQ(failure(ClientDownloader::download_forge_legacy("1.12.2", "14.23.5.2860", launch)),
              "1 file(s) failed to download or verify: "
              "forge-1.12.2-14.23.5.2860-universal.jar");
    // The rejected jar must not remain, since the next run keeps a universal jar that is already
    // in place.
    EXPECT_FALSE(fs::exists(launch / "libraries/net/minecraftforge/forge/1.12.2-14.23.5.2860/"
                                      "forge-1.12.2-14.23.5.2860-universal.jar"));
}

TEST_F(LegacyForge, WithoutMetaDocumentTheUniversalJarIsFetchedAndNamed) {
    const std::string path =
        "/forge_maven/net/minecraftforge/forge/1.12.2-14.23.5.2860/forge-1.12.2-14.23.5.2860-universal.jar";
    server.route("/prism_meta/v1/net.minecraftforge/14.23.5.2860.json", Reply::status(404));
    server.route(path, Reply::text(installer));
    // Here the digest is followed by the file name, as checksum tools print it, so the first word
    // alone has to be compared.
    server.route(path + ".sha1", Reply::text(sha1(installer) + "  forge-1.12.2-14.23.5.2860-universal.jar\n"));
    // Has to exist before the run, or the message about the fallback would be missed.
    wrenfold::testing::LogCapture logs;
    run();
    // Without a meta document the one library is the universal jar, the main class is the launch
    // wrapper and the single tweaker is the FML one. The digest that was checked is not written
    // into the document: "sha1" stays empty and "size" 0.
    const std::string expected = fmt::format(R"({{
  "id": "1.12.2-forge-14.23.5.2860",
  "inheritsFrom": "1.12.2",
  "libraries": [
    {{
      "downloads": {{
        "artifact": {{
          "path": "net/minecraftforge/forge/1.12.2-14.23.5.2860/forge-1.12.2-14.23.5.2860-universal.jar",
          "sha1": "",
          "size": 0,
          "url": "{}"
        }}
      }},
      "name": "net.minecraftforge:forge:1.12.2-14.23.5.2860:universal"
    }}
  ],
  "mainClass": "net.minecraft.launchwrapper.Launch",
  "minecraftArguments": "--username ${{auth_player_name}} --tweakClass cpw.mods.fml.common.launcher.FMLTweaker",
  "releaseTime": "1970-01-01T00:00:00+00:00",
  "time": "1970-01-01T00:00:00+00:00",
  "type": "release"
}})",
                                             server.url(path));
    EXPECT_EQ(document(), expected);
    // Cutting the prefix with both of its slashes leaves a relative path, which can be joined to
    // the library directory.
    const fs::path jar = launch / "libraries" / path.substr(std::string_view("/forge_maven/").size());
    EXPECT_EQ(read_file(jar), installer);
    // The fallback is announced once per run; one run has happened so far.
    EXPECT_EQ(logs.matching("Prism meta not found for Forge 14.23.5.2860, falling back to direct maven").size(), 1u);

    // The jar in place is neither fetched nor checked again; the document is rewritten the same.
    const auto requests = server.requests(path).size() + server.requests(path + ".sha1").size();
    // Spoils the document to prove that it is written anew even when the jar needs no work.
    write_file(launch / "versions/1.12.2-forge-14.23.5.2860/1.12.2-forge-14.23.5.2860.json", "stale");
    run();
    // The jar's and the digest's requests are added up, so a rise in either would show.
    EXPECT_EQ(server.requests(path).size() + server.requests(path + ".sha1").size(), requests);
    EXPECT_EQ(document(), expected);
}

// A meta document whose library has no name is the service's unreadable
// answer, naming that document.
TEST_F(LegacyForge, AMetaLibraryWithoutANameIsTheServicesUnreadableAnswer) {
    // The library has a URL but no name, and no path can be derived without one.
    server.route("/prism_meta/v1/net.minecraftforge/14.23.5.2860.json",
                 Reply::json(R"({"libraries":[{"url":"x"}]})"));
    try {
        block_on(ClientDownloader::download_forge_legacy("1.12.2", "14.23.5.2860", launch));
        ADD_FAILURE() << "no failure";
    } catch (const ClientDownloaderError& e) {
        EXPECT_STREQ(e.what(), "Library missing name");
        // The status is 0 because the HTTP exchange itself went well; it is the content that
        // cannot be used.
        EXPECT_EQ(e.error_class(), (ErrorClass{ErrorKind::Unreadable, 0}));
        EXPECT_EQ(e.subject(), "net.minecraftforge/14.23.5.2860.json");
    }
    // The document is read to its end before anything is written, so not even the version
    // directory appears.
    EXPECT_FALSE(fs::exists(launch / "versions/1.12.2-forge-14.23.5.2860"));
}

TEST_F(LegacyForge, AMetaThatIsNotJsonOrARefusedConnectionWritesNothing) {
    // The answer has a good status but is no JSON, a different case from the 404 and 500 that lead
    // to the universal jar.
    server.route("/prism_meta/v1/net.minecraftforge/14.23.5.2860.json", Reply::text("<html>"));
    EXPECT_NE(failure(ClientDownloader::download_forge_legacy("1.12.2", "14.23.5.2860", launch)), "no failure");
    // Changes the origin in the middle of the test, so the second attempt finds no service behind
    // the address; TearDown puts the origins back.
    config::origins::replace("prism_meta", "http://127.0.0.1:1");
    EXPECT_NE(failure(ClientDownloader::download_forge_legacy("1.12.2", "14.23.5.2860", launch)), "no failure");
    EXPECT_FALSE(fs::exists(launch / "versions/1.12.2-forge-14.23.5.2860"));
}

// Whole installations on Java 17: the fake installer served by the maven,
// the vanilla files by the Mojang fake.
class Installs : public ::testing::Test {
  protected:
    // The members are complete before this body runs, so the server's addresses and the launch
    // directory can be used here.
    Installs() {
        wrenfold::testing::loaders::link_java17(launch.path(), "java-runtime-gamma");
        {
            auto config = config::common_config::COMMON_CONFIG->lock();
            config->network_settings.forge_maven_base_url = services.server.url("/maven");
            // This base has a path of its own and a slash at the end, so the NeoForge tests serve
            // their installer under "/neo/releases/net/...".
            config->network_settings.neoforge_maven_base_url = services.server.url("/neo/releases/");
        }
        // Holds the JSON of the artifact, not the file, ready to be set into a version document.
        // The second library, served next, has no digest and is reached through its repository
        // URL.
        library = services.artifact("org/lib/1/lib-1.jar", services.game_jar, "/files/lib.jar");
        services.server.route("/repo/org/base/2/base-2.jar", Reply::text(services.game_jar));
    }

    // Serves an installer whose version document names the test's libraries;
    // one that ends well without writing any when `document` is false.
    std::string serve_installer(const std::string& path, bool document = true) {
        // Builds an installer jar from the fake's classes and the entries below, then publishes it
        // with its digest at the given path.
        auto entries = wrenfold::testing::loaders::fake_installer_classes();
        entries.push_back({"install_profile.json", R"({"version":"upstream"})"});
        // The doubled braces are escapes for the formatter, so the entry contains "${id}"
        // literally. Its libraries are one with a full artifact, one with a repository and one
        // whose path climbs out of the directory.
        if (document) entries.push_back(
            {"fake/version.json",
             fmt::format(R"({{"id":"${{id}}","inheritsFrom":"1.20.1","mainClass":"Forge","libraries":[)"
                         R"({{"name":"org:lib:1","downloads":{{"artifact":{}}}}},)"
                         R"({{"name":"org:base:2","url":"{}/"}},)"
                         R"({{"name":"evil:x:1","downloads":{{"artifact":{{"path":"../../../outside.jar","sha1":"","size":0,"url":"{}"}}}}}}]}})",
                         library, services.server.url("/repo"), services.server.url("/files/lib.jar"))});
        // The script the fake installer follows; with it the installer reports success, whether or
        // not there is a document to write.
        entries.push_back({"fake/script.txt", "exit 0\n"});
        const fs::path jar = dir.path() / "installer.jar";
        write_zip(jar, entries);
        // Read back from the finished jar, so the digest fits exactly the bytes that are served.
        const std::string bytes = read_file(jar);
        services.server.route(path, Reply::text(bytes));
        services.server.route(path + ".sha1", Reply::text(sha1(bytes)));
        return bytes;
    }
    // The fake leaves its record in the launch directory, so the number can be read after the
    // install and counts from the start of the test.
    std::size_t runs() const { return wrenfold::testing::loaders::fake_installer_runs(launch.path()); }
    // Adds up the two libraries that can be fetched, so a repeated install can be checked with one
    // comparison.
    std::size_t library_requests() const {
        return services.server.requests("/files/lib.jar").size() +
               services.server.requests("/repo/org/base/2/base-2.jar").size();
    }

    wrenfold::testing::loaders::LoaderServices services{read_file(wrenfold::testing::fake_game::jar())};
    TempDir dir;
    TempDir launch{"forge-install"};
    std::string library;
};

TEST_F(Installs, ForgeInstallsOnceThenOnlyChecks) {
    const std::string path = "/maven/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar";
    // Also replaces whatever the path served before, the digest along with the jar.
    serve_installer(path);
    block_on(ClientDownloader::download_forge_version("1.20.1", "47.2.0", launch.path()));
    const fs::path doc = launch / "versions/1.20.1-forge-47.2.0/1.20.1-forge-47.2.0.json";
    EXPECT_TRUE(fs::exists(doc));
    // The installer ran once and wrote the document checked above; the libraries below were then
    // fetched from the addresses in it.
    EXPECT_EQ(runs(), 1u);
    EXPECT_EQ(read_file(launch / "libraries/org/lib/1/lib-1.jar"), services.game_jar);
    EXPECT_EQ(read_file(launch / "libraries/org/base/2/base-2.jar"), services.game_jar);
    EXPECT_FALSE(fs::exists(launch.path().parent_path() / "outside.jar"));
    EXPECT_FALSE(fs::exists(launch / "outside.jar"));

    // The counts before the second install are kept, since the check is that they do not grow,
    // whatever the first one needed.
    const auto installer_requests = services.server.requests(path).size();
    const auto libraries = library_requests();
    block_on(ClientDownloader::download_forge_version("1.20.1", "47.2.0", launch.path()));
    EXPECT_EQ(services.server.requests(path).size(), installer_requests);
    EXPECT_EQ(library_requests(), libraries);
    EXPECT_EQ(runs(), 1u);
}

TEST_F(Installs, TheRemovedSequenceIsTakenOutByRenameAndADocumentWithoutItIsNotWritten) {
    const std::string path = "/maven/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar";
    serve_installer(path);
    const fs::path doc = launch / "versions/1.20.1-forge-47.2.0/1.20.1-forge-47.2.0.json";
    // The document is written by hand in two halves, with the sequence between them, so the
    // expected result is simply head + tail.
    const std::string head = R"({"id":"1.20.1-forge-47.2.0","inheritsFrom":"1.20.1","mainClass":"Forge","libraries":[)"
                             "\n\t\t{\"name\":\"org:lib:1\",\"downloads\":{\"artifact\":" + library + "}}";
    const std::string tail = "\n]}";
    // Because the document exists beforehand, the install goes straight to cleaning it and
    // checking its library.
    write_file(doc, head + std::string(kRemovedLibrarySequence) + tail);
    // A rename leaves a new inode; a file written in place keeps its own.
    const auto inode = [&] {
        // Gives 0 for a missing file, so the lambda has a value to compare in either case.
        struct stat st {};
        return ::stat(doc.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto before = inode();
    block_on(ClientDownloader::download_forge_version("1.20.1", "47.2.0", launch.path()));
    EXPECT_EQ(read_file(doc), head + tail);
    // The new file exists beside the old one until the rename, so the two cannot share an inode
    // and the numbers must differ.
    EXPECT_NE(inode(), before);
    EXPECT_EQ(runs(), 0u);  // the document is there: no installer run
    EXPECT_EQ(read_file(launch / "libraries/org/lib/1/lib-1.jar"), services.game_jar);

    // The document no longer holds the sequence; an unchanged inode shows that the second install
    // did not replace it.
    const auto rewritten = inode();
    block_on(ClientDownloader::download_forge_version("1.20.1", "47.2.0", launch.path()));
    EXPECT_EQ(inode(), rewritten);
    EXPECT_EQ(read_file(doc), head + tail);
}

TEST_F(Installs, AnInstallerThatDoesNotMatchItsDigestIsNeverRun) {
    const std::string path = "/maven/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar";
    serve_installer(path);
    // Must follow serve_installer, which publishes the matching digest at this same address.
    services.server.route(path + ".sha1", Reply::text(sha1("another installer")));
    const std::string text = failure(ClientDownloader::download_forge_version("1.20.1", "47.2.0", launch.path()));
    // A search limited to position 0 tests the beginning of the text, which shows at which stage
    // the install stopped.
    EXPECT_EQ(text.rfind("Download definition: Forge installer download failed: Verification(", 0), 0u) << text;
    // The message has to contain the expected digest, so that a reader can compare it with the
    // maven's.
    EXPECT_NE(text.find(sha1("another installer")), std::string::npos) << text;
    // The check comes before the run: no trace of the fake installer, no jar under its final name
    // and no version directory.
    EXPECT_EQ(runs(), 0u);
    EXPECT_FALSE(fs::exists(launch / "libraries/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar"));
    EXPECT_FALSE(fs::exists(launch / "versions/1.20.1-forge-47.2.0"));
}

// An installer that ends well but leaves no version document: the install
// stops on a missing file and names the document it looked for.
TEST_F(Installs, AnInstallerThatLeavesNoDocumentNamesIt) {
    const struct {
        const char* name;
        std::string installer;  // where the maven serves it
        std::string id;
        // A function and not a ready operation, so that the install is created when its row is
        // reached, after the installer has been served.
        std::function<boost::asio::awaitable<std::vector<client_downloader::DownloadResult>>()> install;
    } rows[] = {
        {"Forge", "/maven/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar",
         "1.20.1-forge-47.2.0", [&] { return ClientDownloader::download_forge_version("1.20.1", "47.2.0", launch.path()); }},
        {"NeoForge", "/neo/releases/net/neoforged/neoforge/21.1.77/neoforge-21.1.77-installer.jar",
         "1.20.1-neoforge-21.1.77",
         [&] { return ClientDownloader::download_neoforge_version("1.20.1", "21.1.77", launch.path()); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the fake's record, so the count of 1 below belongs to this row and not to the
        // one before.
        fs::remove(launch / "fake-installer.txt");
        // Without the document in the jar the installer still ends with success, which leaves the
        // missing file as the one sign of trouble.
        serve_installer(row.installer, false);
        const fs::path document = launch / "versions" / row.id / (row.id + ".json");
        try {
            block_on(row.install());
            ADD_FAILURE() << "the install passed";
        } catch (const error::ClientDownloaderError& e) {
            EXPECT_EQ(e.error_kind(), ErrorKind::File) << e.what();
            // The subject is the full path of the document, unlike the bare file name given for a
            // failed installer download.
            EXPECT_EQ(e.subject(), document.string()) << e.what();
        }
        // The installer did run, so the failure comes from looking for its result and not from an
        // earlier step.
        EXPECT_EQ(runs(), 1u);
    }
}

// The document is there and can be read, but its list is empty, and that ends the install just as
// it does for Fabric and Quilt.
TEST_F(Installs, ADocumentNamingNoLibraryFails) {
    write_file(launch / "versions/1.20.1-neoforge-21.1.77/1.20.1-neoforge-21.1.77.json",
               R"({"id":"1.20.1-neoforge-21.1.77","inheritsFrom":"1.20.1","mainClass":"N","libraries":[]})");
    EXPECT_EQ(failure(ClientDownloader::download_neoforge_version("1.20.1", "21.1.77", launch.path())),
              "Download definition: No Downloaded files");
    // An existing document keeps the installer from running, even though the install then fails on
    // what the document says.
    EXPECT_EQ(runs(), 0u);
}

TEST_F(Installs, NeoForgeWithItsDocumentPresentRunsNoInstallerButChecksLibraries) {
    const std::string path = "/neo/releases/net/neoforged/neoforge/21.1.77/neoforge-21.1.77-installer.jar";
    serve_installer(path);
    block_on(ClientDownloader::download_neoforge_version("1.20.1", "21.1.77", launch.path()));
    EXPECT_TRUE(fs::exists(launch / "versions/1.20.1-neoforge-21.1.77/1.20.1-neoforge-21.1.77.json"));
    EXPECT_EQ(runs(), 1u);
    EXPECT_EQ(read_file(launch / "libraries/org/lib/1/lib-1.jar"), services.game_jar);

    // Takes away the installer and one library. With the version document in place the library has
    // to come back and the installer must not.
    fs::remove(util::installer_path(launch.path(), "21.1.77"));
    fs::remove(launch / "libraries/org/base/2/base-2.jar");
    const auto installer_requests = services.server.requests(path).size();
    block_on(ClientDownloader::download_neoforge_version("1.20.1", "21.1.77", launch.path()));
    EXPECT_EQ(services.server.requests(path).size(), installer_requests);
    // Neither requested nor restored: the installer is of no use once its document exists.
    EXPECT_FALSE(fs::exists(util::installer_path(launch.path(), "21.1.77")));
    EXPECT_EQ(runs(), 1u);
    // The missing library was found by going through the document again, not by a new installer
    // run.
    EXPECT_EQ(read_file(launch / "libraries/org/base/2/base-2.jar"), services.game_jar);
}

// The game would start without a loader library and fail on its own: a
// library that cannot be fetched stops the install, named with the kind of
// its failure, on both Forge roads.
TEST_F(Installs, AFailedLibraryStopsTheInstallNamingIt) {
    const struct {
        const char* name;
        std::string installer;  // where the maven serves it
        std::function<boost::asio::awaitable<std::vector<client_downloader::DownloadResult>>()> install;
    } rows[] = {
        {"Forge", "/maven/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar",
         [&] { return ClientDownloader::download_forge_version("1.20.1", "47.2.0", launch.path()); }},
        {"NeoForge", "/neo/releases/net/neoforged/neoforge/21.1.77/neoforge-21.1.77-installer.jar",
         [&] { return ClientDownloader::download_neoforge_version("1.20.1", "21.1.77", launch.path()); }},
    };
    // Replaces the good route set in the constructor, and does so for both rows. The library
    // "org:lib:1" stays available, so exactly one file fails.
    services.server.route("/repo/org/base/2/base-2.jar", Reply::status(404));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The installer itself is sound in both rows, so the install gets as far as the libraries
        // before it stops.
        serve_installer(row.installer);
        try {
            block_on(row.install());
            ADD_FAILURE() << "the install went on without its library";
        } catch (const ClientDownloaderError& e) {
            EXPECT_STREQ(e.what(), "1 file(s) failed to download or verify: base-2.jar");
            // The 404 of the single library is passed on as the class of the whole failure, though
            // the text speaks of a number of files.
            EXPECT_EQ(e.error_class(), (ErrorClass{ErrorKind::Http, 404}));
        }
        // A failed download leaves nothing under the library's name that a later run could take
        // for the real file.
        EXPECT_FALSE(fs::exists(launch / "libraries/org/base/2/base-2.jar"));
    }
}

}  // namespace
}  // namespace wrenfold::game::downloader::modloader::forge_downloader
