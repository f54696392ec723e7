// OptiFine against a loopback OptiFine site: the jar download chain, and the
// installation as its own version (the embedded helper running the stub
// OptiFine jar on Java 17) and as a mod beside another loader.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/version_list_repository/lists.hpp"
#include "config/origins.hpp"
#include "game/downloader/client_downloader.hpp"
#include "game/downloader/download_test_support.hpp"
#include "game/downloader/error.hpp"
#include "game/downloader/modloader/maven.hpp"
#include "game/downloader/modloader/optifine_downloader.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "platform/zip/reader.hpp"
#include "support/fake_game/fake_game.hpp"
#include "support/loaders/loader_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::game::downloader::modloader::optifine_downloader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client_downloader::ClientDownloader;
using error::ClientDownloaderError;
using test_support::block_on;
using test_support::failure;
using test_support::told;
using test_support::Told;
using wrenfold::testing::LogCapture;
using wrenfold::testing::read_file;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;
using wrenfold::testing::http::CapturedRequest;
using wrenfold::testing::http::Reply;
using wrenfold::testing::loaders::OptifineSite;

const std::string kFile = "OptiFine_1.20.1_HD_U_I6.jar";

std::string stub_jar() { return read_file(WRENFOLD_OPTIFINE_STUB_JAR); }
std::string failing_stub_jar() { return read_file(WRENFOLD_OPTIFINE_FAILING_STUB_JAR); }

// ---- the jar download ----------------------------------------------------------

class JarDownload : public ::testing::Test {
  protected:
    std::string fetch() { return failure(download_optifine_jar(nullptr, kFile, dest)); }

    wrenfold::testing::http::DirectEnv env;
    OptifineSite site{stub_jar()};
    TempDir dir{"optifine-jar"};
    fs::path dest = dir / "Optifine-1.20.1-HD_U-I6.jar";
};

TEST_F(JarDownload, ADirectJarNeedsNoAdPage) {
    EXPECT_EQ(fetch(), "no failure");
    EXPECT_EQ(read_file(dest), site.jar);
    EXPECT_TRUE(site.server.requests("/adloadx").empty());
    ASSERT_EQ(site.server.requests("/download").size(), 1u);
    EXPECT_EQ(site.server.requests("/download")[0].query, "f=" + kFile);
}

TEST_F(JarDownload, AnHtmlAnswerFallsBackToTheAdPageLikeABrowser) {
    LogCapture logs;
    site.direct = OptifineSite::Direct::Html;
    write_file(dest, "stale html of an earlier attempt");
    EXPECT_EQ(fetch(), "no failure");
    EXPECT_EQ(read_file(dest), site.jar);
    EXPECT_EQ(logs.matching("OptiFine direct download returned invalid file, trying ad-page fallback...").size(), 1u);
    EXPECT_EQ(site.server.requests("/download").size(), 1u);  // the stale file did not count as present
    const auto real = site.server.requests("/downloadx");
    ASSERT_EQ(real.size(), 1u);
    // "&amp;" of the page became "&", the link ended at its closing quote.
    EXPECT_EQ(real[0].query, "f=" + kFile + "&x=1&y=2");
    EXPECT_EQ(real[0].header("Cookie"), "a=1; b=2");
    EXPECT_EQ(real[0].header("User-Agent"), std::string(kBrowserUserAgent));
    EXPECT_EQ(site.server.requests("/adloadx")[0].header("User-Agent"), std::string(kBrowserUserAgent));
    EXPECT_FALSE(site.server.requests("/download")[0].header("Cookie"));
}

TEST_F(JarDownload, WhatTheRealLinkAnswersDecidesTheOutcome) {
    site.direct = OptifineSite::Direct::Html;
    const std::string long_reply = "  \n" + std::string(130, 'x') + "  ";
    const std::string gone_prefix = fmt::format("OptiFine build {} is no longer available on 127.0.0.1 (server replied: ", kFile);
    std::string no_installer;
    {
        TempDir scratch;
        wrenfold::testing::zip::write_zip(scratch / "x.jar", {{"optifine/Other.class", "x"}});
        no_installer = read_file(scratch / "x.jar");
    }
    struct Case {
        std::string body;
        std::string expected;
        ErrorClass c;  // a build taken down is missing on the site, a broken jar damaged
    };
    const ErrorClass gone{ErrorKind::Missing, 0, "127.0.0.1"};
    const ErrorClass damaged{ErrorKind::Damaged, 0};
    const Case cases[] = {
        {"P", gone_prefix + "P)", gone},
        {"", gone_prefix + ")", gone},
        {"<html>Gone</html>\n", gone_prefix + "<html>Gone</html>)", gone},
        {long_reply, gone_prefix + std::string(120, 'x') + ")", gone},
        {site.jar.substr(0, 100), "Failed to download OptiFine: downloaded file is not a valid JAR archive",
         damaged},
        {no_installer, "Failed to download OptiFine: downloaded file is not a valid JAR archive", damaged},
    };
    const std::string good = site.jar;
    for (const Case& c : cases) {
        site.jar = c.body;
        fs::remove(dest);
        EXPECT_EQ(told(download_optifine_jar(nullptr, kFile, dest)), (Told{c.expected, c.c, kFile}))
            << c.body.size();
        if (c.body.starts_with("PK")) { EXPECT_FALSE(fs::exists(dest)); }  // a fetched non-jar does not stay
    }

    site.jar = good;
    site.server.route("/downloadx", Reply::status(404, "nope"));
    EXPECT_EQ(told(download_optifine_jar(nullptr, kFile, dest)),
              (Told{"OptiFine download failed with status: 404 Not Found",
                    {ErrorKind::Http, 404, "127.0.0.1"},
                    kFile}));

    // An error page that still carries the link is used; one without it is not.
    site.server.route("/downloadx", Reply::text(good));
    site.server.route("/adloadx", Reply::text("<a href='downloadx?f=x.jar'>x</a>", 500));
    EXPECT_EQ(fetch(), "no failure");
    EXPECT_EQ(site.server.requests("/downloadx").back().query, "f=x.jar");
    site.server.route("/adloadx", Reply::text("<html>no link</html>"));
    EXPECT_EQ(told(download_optifine_jar(nullptr, kFile, dest)),
              (Told{"Failed to find download link on OptiFine ad page",
                    {ErrorKind::Unreadable, 0, "127.0.0.1"},
                    {}}));
}

TEST_F(JarDownload, OnlyTheSiteOverHttpsIsAskedAndTheNameIsEncoded) {
    config::origins::replace("optifine_site", std::string("http://optifine.example"));
    EXPECT_EQ(fetch(), "Refusing to download OptiFine over plain http from http://optifine.example");
    config::origins::replace("optifine_site", site.server.origin());
    EXPECT_EQ(failure(download_optifine_jar(nullptr, "Opti Fine&x=1.jar", dest)), "no failure");
    EXPECT_EQ(site.server.requests("/download").back().query, "f=Opti%20Fine%26x%3D1.jar");
}

TEST(OptifineJarChecks, OnlyReadableArchivesWithTheInstallerCountAsJars) {
    TempDir dir;
    write_file(dir / "empty.jar", "");
    write_file(dir / "real.jar", stub_jar());
    fs::create_directories(dir / "folder.jar");
    EXPECT_TRUE(runtime::testing::block_on(validate_jar_file(dir / "real.jar")));
    for (const char* name : {"empty.jar", "folder.jar", "missing.jar"})
        EXPECT_FALSE(runtime::testing::block_on(validate_jar_file(dir / name))) << name;
    EXPECT_FALSE(missing_build_error(kFile, "PK\x03\x04"));
    EXPECT_TRUE(missing_build_error(kFile, "PK").has_value() == false);
}

// ---- the installation ------------------------------------------------------------

api::version_list_repository::OptifineVersion build() {
    return {.mcversion = "1.20.1", .type = "HD_U", .patch = "I6", .filename = kFile, .forge = std::nullopt};
}

class OptifineInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(launch / "versions/1.20.1/1.20.1.json", services.game_document);
        write_file(launch / "versions/1.20.1/1.20.1.jar", services.game_jar);
        wrenfold::testing::loaders::link_java17(launch, "java-runtime-gamma");
    }
    std::string install(bool with_loader = false) {
        return failure(ClientDownloader::download_optifine_version(build(), with_loader, launch, game));
    }

    const std::string id = "1.20.1-optifine-HD_U_I6";
    wrenfold::testing::loaders::LoaderServices services{read_file(wrenfold::testing::fake_game::jar())};
    OptifineSite site{stub_jar()};
    TempDir dir{"optifine-install"};
    fs::path launch = dir / ".minecraft";
    fs::path game = dir / "instance";
    fs::path library = launch / "libraries/optifine/OptiFine/1.20.1_HD_U_I6/OptiFine-1.20.1_HD_U_I6.jar";
    fs::path helper = launch / "libraries/net/tolvanes/optifine-installer/0.0.0/optifine-installer.jar";
};

TEST_F(OptifineInstall, TheVersionRoadRunsTheInstallerOnceAndAgainOnlyForAMissingLibrary) {
    LogCapture logs;
    ASSERT_EQ(install(), "no failure");
    EXPECT_TRUE(fs::is_regular_file(launch / "versions" / id / (id + ".json")));
    EXPECT_EQ(read_file(library), "optifine library");
    EXPECT_EQ(read_file(launch / "libraries/net/optifine/1.20.1-HD_U-I6/Optifine-1.20.1-HD_U-I6.jar"), site.jar);
    EXPECT_EQ(read_file(launch / "launcher_profiles.json"), forge_downloader::util::kLauncherProfiles);
    EXPECT_EQ(logs.matching("OptiFine installer java runtime: java-runtime-gamma").size(), 1u);
    // The helper is the embedded jar: our class, no manifest.
    const auto helper_jar = zip::Archive::open(helper);
    std::vector<std::string> names;
    for (const auto& e : helper_jar.entries()) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"net/", "net/tolvanes/", "net/tolvanes/OptifineInstaller.class"}));

    // Installed: no Java (the helper is not even written), no request.
    fs::remove(helper);
    ASSERT_EQ(install(), "no failure");
    EXPECT_EQ(logs.matching(fmt::format("OptiFine: {} is already installed", id)).size(), 1u);
    EXPECT_FALSE(fs::exists(helper));
    EXPECT_EQ(site.server.requests("/download").size(), 1u);

    fs::remove(library);
    ASSERT_EQ(install(), "no failure");
    EXPECT_EQ(logs.matching(fmt::format("OptiFine: {} is missing, reinstalling", library.string())).size(), 1u);
    EXPECT_EQ(read_file(library), "optifine library");
    EXPECT_EQ(site.server.requests("/download").size(), 1u);
    EXPECT_EQ(logs.matching("OptiFine: using cached jar: ").size(), 1u);
}

TEST_F(OptifineInstall, AFailingInstallerGivesItsExitStatusAndKeepsWhatIsThere) {
    site.jar = failing_stub_jar();
    write_file(launch / "launcher_profiles.json", "{\"mine\":true}");
    // A program that failed, with the page's sentence naming the build.
    EXPECT_EQ(told(ClientDownloader::download_optifine_version(build(), false, launch, game)),
              (Told{"Осуществляет Optifine 1.20.1-HD_U программа установки завершилась неудачно, и "
                    "программа-исполнитель вернула значение.：exit status: 1",
                    {.kind = ErrorKind::Program, .reason = "err.start.optifineInstaller|1.20.1|HD_U I6"},
                    "Optifine-1.20.1-HD_U-I6.jar"}));
    EXPECT_EQ(read_file(launch / "launcher_profiles.json"), "{\"mine\":true}");
    EXPECT_FALSE(fs::exists(launch / "versions" / id / (id + ".json")));
}

TEST_F(OptifineInstall, WithoutTheRuntimeListTheLinkedRuntimeStillRunsIt) {
    LogCapture logs;
    services.server.route(std::string(client_downloader::kJavaRuntimeIndexPath), Reply::status(500));
    ASSERT_EQ(install(), "no failure");
    EXPECT_EQ(logs.matching("Java runtime list unavailable (").size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(launch / "versions" / id / (id + ".json")));

    // No runtime on disk either: the list's failure ends it.
    fs::remove_all(launch / "versions" / id);
    fs::remove(launch / "runtime/java-runtime-gamma/linux/java-runtime-gamma");
    fs::remove_all(launch / "runtime");
    EXPECT_TRUE(install().starts_with("Java runtime list failed: HTTP 500"));
}

TEST_F(OptifineInstall, TheModRoadPlacesTheCachedJarWithoutARequest) {
    const fs::path cached = launch / "libraries/net/optifine/1.20.1-HD_U-I6/Optifine-1.20.1-HD_U-I6.jar";
    write_file(cached, stub_jar());
    write_file(game / "mods/Optifine-1.19-HD_U-H9.jar", "old build");
    write_file(game / "mods/optifine-lower.jar", "not ours");
    write_file(game / "mods/Optifine-.jar", "only the prefix");
    ASSERT_EQ(install(true), "no failure");
    EXPECT_EQ(read_file(game / "mods/Optifine-1.20.1-HD_U-I6.jar"), stub_jar());
    EXPECT_FALSE(fs::exists(game / "mods/Optifine-1.19-HD_U-H9.jar"));
    EXPECT_FALSE(fs::exists(game / "mods/Optifine-.jar"));
    EXPECT_TRUE(fs::exists(game / "mods/optifine-lower.jar"));
    EXPECT_TRUE(site.server.requests().empty());
    EXPECT_FALSE(fs::exists(launch / "versions" / id));
}

TEST_F(OptifineInstall, BuildPartsThatWouldBePathsTouchNothing) {
    auto bad = build();
    bad.patch = "../I6";
    EXPECT_TRUE(failure(ClientDownloader::download_optifine_version(bad, false, launch, game)).starts_with("invalid OptiFine build "));
    bad = build();
    bad.mcversion = std::string("1.20\0x", 6);
    EXPECT_TRUE(failure(ClientDownloader::download_optifine_version(bad, true, launch, game)).starts_with("invalid OptiFine build "));
    EXPECT_FALSE(fs::exists(launch / "libraries"));
    EXPECT_FALSE(fs::exists(game));
}

}  // namespace
}  // namespace wrenfold::game::downloader::modloader::optifine_downloader
