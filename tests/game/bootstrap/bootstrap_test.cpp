#include <gtest/gtest.h>

#include "game/bootstrap/error.hpp"
#include "game/bootstrap/java.hpp"
#include "game/bootstrap/manifest.hpp"
#include "platform/runtime/task.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::game::bootstrap {
namespace {

using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;

TEST(JavaVersion, MajorVersionsOfVersionTexts) {
    const std::vector<std::pair<std::string_view, int>> cases{
        {"17.0.8", 17}, {"21-ea", 21}, {"1.8.0_392", 8}, {"1.7.0_80", 7}, {"1.6.0", 0}, {"300", 0}, {"", 0}};
    for (const auto& [text, major] : cases) EXPECT_EQ(java::get_java_version(text), major) << text;
    EXPECT_EQ(java::query_java_version("openjdk version \"17.0.8\" 2023-07-18\nOpenJDK Runtime"), "17.0.8");
    EXPECT_EQ(java::query_java_version("openjdk 17"), "");
    EXPECT_EQ(java::query_java_version("java version \"1.8.0"), "");
}

TEST(ReadManifest, MissingAndBrokenFiles) {
    TempDir dir("manifest");
    const auto kind_of = [](const std::filesystem::path& p) {
        try {
            runtime::spawn(manifest::read_manifest_from_file(p)).wait();
        } catch (const manifest::ManifestError& e) {
            return e.kind();
        }
        return manifest::ManifestError::Kind::UnknownError;
    };
    write_file(dir / "broken.json", "{\"id\": ");
    write_file(dir / "latin1.json", "{\"id\": \"caf\xe9\"}");
    write_file(dir / "good.json", R"({"id":"1.20.1","mainClass":"net.minecraft.client.main.Main"})");
    EXPECT_EQ(kind_of(dir / "missing.json"), manifest::ManifestError::Kind::IO);
    EXPECT_EQ(kind_of(dir / "latin1.json"), manifest::ManifestError::Kind::IO);
    EXPECT_EQ(kind_of(dir / "broken.json"), manifest::ManifestError::Kind::Json);
    EXPECT_EQ(runtime::spawn(manifest::read_manifest_from_file(dir / "good.json")).wait().id, "1.20.1");
}

TEST(BootstrapErrors, DisplayAndDebugTexts) {
    using error::ClientBootstrapError;
    EXPECT_EQ(std::string(ClientBootstrapError::version_file_not_found().what()),
              "The version file (.json) doesn't exist.");
    EXPECT_EQ(std::string(ClientBootstrapError::missing_data("main class").what()),
              "Required data is missing: main class");
    EXPECT_EQ(ClientBootstrapError::missing_data("main class").debug(), "MissingData(\"main class\")");
    EXPECT_EQ(std::string(ClientBootstrapError::any("detail").what()), "detail");
    EXPECT_EQ(ClientBootstrapError::unknown().debug(), "UnknownError");
    EXPECT_EQ(std::string(manifest::ManifestError::game_dir_not_exist().what()), "The game directory doesn't exist.");
}

}  // namespace
}  // namespace wrenfold::game::bootstrap
