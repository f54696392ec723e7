#include "platform/paths/path_guard.hpp"

#include <gtest/gtest.h>

#include "model/arch.hpp"
#include "model/minecraft_version_manifest.hpp"
#include "model/package.hpp"

namespace wrenfold::paths {
namespace {

using namespace std::string_literals;

TEST(FsPathGuard, RefusesPathsThatLeaveTheFolder) {
    const std::filesystem::path base = "/games/libraries";
    struct Case {
        std::string relative;
        bool safe;
    };
    const Case cases[] = {
        {"org/ow2/asm/asm/9.6/asm-9.6.jar", true},
        {"a", true},
        {"...", true},
        {"..a/b..", true},
        {"g/a/1/a-1-natives:x.jar", true},
        {"", false},
        {"/etc/passwd", false},
        {"//etc/passwd", false},
        {"..", false},
        {"../x.jar", false},
        {"a/../../x.jar", false},
        {"a/..", false},
        {"a/../b", false},
        {"./a", false},
        {"a/./b", false},
        {"a//b", false},
        {"a/", false},
        {"a\\..\\..\\x", false},
        {"a\0/../../x"s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.relative << '"');
        const auto joined = safe_join(base, c.relative);
        EXPECT_EQ(joined.has_value(), c.safe) << (joined ? "" : joined.error());
        EXPECT_EQ(refusal_reason(c.relative).empty(), c.safe);
        if (joined) {
            EXPECT_EQ(*joined, base / c.relative);
        }
    }
    EXPECT_EQ(safe_join(base, "../x").error(), R"(".." path component: "../x")");
}

TEST(FsPathGuard, BaseFormsDoNotMatter) {
    for (const std::filesystem::path base : {"/games/libraries/", "libraries", "", ".", "../libraries"}) {
        SCOPED_TRACE(base);
        const auto joined = safe_join(base, "g/a/1/a-1.jar");
        ASSERT_TRUE(joined);
        EXPECT_EQ(*joined, base / "g/a/1/a-1.jar");
    }
}

TEST(FsPathGuard, HostileCoordinatesGiveRefusedArtifactPaths) {
    namespace minecraft_version_manifest = model::minecraft_version_manifest;
    using minecraft_version_manifest::Library;
    std::vector<Library> libs(3);
    libs[0].name = "g:..:1";
    libs[1].name = "../../..:a:../../x";
    libs[2].name = "g:a:1";
    minecraft_version_manifest::fix_libraries(libs, model::arch::Arch::X86_64);
    EXPECT_FALSE(safe_join("/libs", libs[0].downloads->artifact->path));
    EXPECT_FALSE(safe_join("/libs", libs[1].downloads->artifact->path));
    EXPECT_TRUE(safe_join("/libs", libs[2].downloads->artifact->path));
}

}  // namespace
}  // namespace wrenfold::paths
