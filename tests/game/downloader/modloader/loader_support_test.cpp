// What the loader installers share: the NeoForge installer's place, the Java
// runtime chosen for an installer, and the launcher-profiles file.

#include <gtest/gtest.h>

#include <algorithm>

#include "game/downloader/error.hpp"
#include "game/downloader/modloader/maven.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::game::downloader::modloader::forge_downloader::util {
namespace {

namespace fs = std::filesystem;
using wrenfold::testing::read_file;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;

TEST(InstallerPath, LiesInTheLibraryTree) {
    EXPECT_EQ(installer_path("/mc", "21.1.77"),
              fs::path("/mc/libraries/net/neoforged/neoforge/21.1.77/neoforge-21.1.77-installer.jar"));
}

TEST(RequiredJavaComponent, TakesOnlyAPlainComponentOfTheVersion) {
    TempDir dir;
    struct Case {
        const char* document;  // nullptr: no file
        const char* expected;
        bool warns;
    };
    const Case cases[] = {
        {R"({"id":"v"})", "java-runtime-gamma", false},
        {R"({"id":"v","javaVersion":{"component":"jre-legacy","majorVersion":8}})", "jre-legacy", false},
        {R"({"id":"v","javaVersion":{"component":"java-runtime-delta_2.1","majorVersion":21}})", "java-runtime-delta_2.1", false},
        {R"({"id":"v","javaVersion":{"component":"../../bin","majorVersion":8}})", "java-runtime-gamma", true},
        {R"({"id":"v","javaVersion":{"component":"..","majorVersion":8}})", "java-runtime-gamma", true},
        {R"({"id":"v","javaVersion":{"component":"","majorVersion":8}})", "java-runtime-gamma", true},
        {R"({"id": )", "java-runtime-gamma", true},
        {nullptr, "java-runtime-gamma", true},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir / "versions");
        if (c.document) write_file(dir / "versions/v/v.json", c.document);
        wrenfold::testing::LogCapture logs;
        EXPECT_EQ(runtime::testing::block_on(required_java_component(dir.path(), "v")), c.expected)
            << (c.document ? c.document : "no file");
        EXPECT_EQ(logs.matching("Failed to read version manifest for OptiFine java selection: ").size(),
                  c.warns ? 1u : 0u)
            << (c.document ? c.document : "no file");
    }
}

TEST(LauncherProfiles, ACreatedFileIsTheFixedDocumentAndAnythingThereStays) {
    EXPECT_EQ(kLauncherProfiles.size(), 431u);
    EXPECT_EQ(std::count(kLauncherProfiles.begin(), kLauncherProfiles.end(), '\n'), 17);
    EXPECT_TRUE(kLauncherProfiles.starts_with("{\n  \"profiles\": {\n    \"OptiFine\": {\n"));
    EXPECT_TRUE(kLauncherProfiles.ends_with("\"66666555554444433333222221111100\"\n  }\n}"));

    TempDir dir;
    write_launcher_profiles(dir.path());
    EXPECT_EQ(read_file(dir / "launcher_profiles.json"), kLauncherProfiles);

    write_file(dir / "launcher_profiles.json", "{\"profiles\":{}}");
    write_launcher_profiles(dir.path());
    EXPECT_EQ(read_file(dir / "launcher_profiles.json"), "{\"profiles\":{}}");

    TempDir other;
    fs::create_directories(other / "launcher_profiles.json");
    write_launcher_profiles(other.path());
    EXPECT_TRUE(fs::is_directory(other / "launcher_profiles.json"));

    // A launch directory that is a file: the creation fails as an I/O error.
    write_file(other / "file", "x");
    try {
        write_launcher_profiles(other / "file");
        ADD_FAILURE();
    } catch (const error::ClientDownloaderError& e) {
        EXPECT_EQ(e.kind(), error::ClientDownloaderError::Kind::IO);
    }
}

}  // namespace
}  // namespace wrenfold::game::downloader::modloader::forge_downloader::util
