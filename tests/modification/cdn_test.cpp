/*
 * Checks the swapping of a download host for a configured mirror. The first test hands the base
 * straight to rewrite_host and pins down which URLs count as being on the host. The fixture tests
 * go through the wrappers, which take their base from the global COMMON_CONFIG, so a mirror has to
 * be set before the call, and the settings are cleared around each test.
 */
#include "modification/cdn.hpp"

#include <gtest/gtest.h>

#include "config/common_config.hpp"

namespace wrenfold::modification::cdn {
namespace {

using config::common_config::COMMON_CONFIG;
using O = std::optional<std::string>;

TEST(CdnRewrite, RewriteHostTable) {
    constexpr std::string_view host = "cdn.modrinth.com";
    const struct {
        std::string_view url;
        // In a row, {} means no base at all and "" a base that is set but empty.
        O base;
        std::string_view expected;
    } cases[] = {
        // Absent or empty base: unchanged.
        {"https://cdn.modrinth.com/data/a.jar", {}, "https://cdn.modrinth.com/data/a.jar"},
        {"https://cdn.modrinth.com/data/a.jar", "", "https://cdn.modrinth.com/data/a.jar"},
        // Trailing slashes of the base are dropped.
        {"https://cdn.modrinth.com/a/b", "https://mirror.example/mr", "https://mirror.example/mr/a/b"},
        {"https://cdn.modrinth.com/a/b", "https://mirror.example/mr/", "https://mirror.example/mr/a/b"},
        {"https://cdn.modrinth.com/a/b", "https://mirror.example/mr///", "https://mirror.example/mr/a/b"},
        // Slashes alone leave the path.
        {"https://cdn.modrinth.com/a/b", "///", "/a/b"},
        // http like https; query and fragment kept.
        {"http://cdn.modrinth.com/a?x=1#f", "https://m.example", "https://m.example/a?x=1#f"},
        {"https://cdn.modrinth.com?x", "https://m.example", "https://m.example?x"},
        {"https://cdn.modrinth.com#f", "https://m.example", "https://m.example#f"},
        {"https://cdn.modrinth.com", "https://m.example", "https://m.example"},
        // A port stays after the base.
        {"https://cdn.modrinth.com:8443/a", "https://m.example", "https://m.example:8443/a"},
        // Not the host: capitalisation, user info, other schemes, longer names, other hosts.
        {"https://CDN.modrinth.com/a", "https://m.example", "https://CDN.modrinth.com/a"},
        {"HTTPS://cdn.modrinth.com/a", "https://m.example", "HTTPS://cdn.modrinth.com/a"},
        {"https://user@cdn.modrinth.com/a", "https://m.example", "https://user@cdn.modrinth.com/a"},
        {"https://cdn.modrinth.com@evil.example/a", "https://m.example",
         "https://cdn.modrinth.com@evil.example/a"},
        {"https://cdn.modrinth.com.evil.example/a", "https://m.example",
         "https://cdn.modrinth.com.evil.example/a"},
        {"https://cdn.modrinth.community/a", "https://m.example", "https://cdn.modrinth.community/a"},
        {"ftp://cdn.modrinth.com/a", "https://m.example", "ftp://cdn.modrinth.com/a"},
        {"//cdn.modrinth.com/a", "https://m.example", "//cdn.modrinth.com/a"},
        {"https://x.cdn.modrinth.com/a", "https://m.example", "https://x.cdn.modrinth.com/a"},
        {"https://api.modrinth.com/a", "https://m.example", "https://api.modrinth.com/a"},
        {"", "https://m.example", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_host(c.url, host, c.base), c.expected) << c.url;
}

class CdnSettings : public ::testing::Test {
  protected:
    // The settings outlive a single test, so they are reset on both sides: here against values
    // left by earlier tests, and in TearDown so that no mirror leaks into later ones.
    void SetUp() override { COMMON_CONFIG->lock()->network_settings = {}; }
    void TearDown() override { COMMON_CONFIG->lock()->network_settings = {}; }
    // The pointer to member lets one helper fill whichever mirror setting a test names. The result
    // of lock() is a temporary that ends with the statement, so it is not held when a rewrite
    // reads the settings.
    static void set(std::optional<std::string> config::common_config::NetworkSettings::*key, O value) {
        COMMON_CONFIG->lock()->network_settings.*key = std::move(value);
    }
};

// All four mirrors are set at once with different paths, so a rewrite that took the wrong setting
// would show it in its result.
TEST_F(CdnSettings, EachRewriteUsesItsOwnHostAndSetting) {
    using N = config::common_config::NetworkSettings;
    set(&N::fabric_maven_base_url, "https://files.example/fam/");
    set(&N::quilt_maven_base_url, "https://files.example/qum");
    set(&N::modrinth_cdn_base_url, "https://files.example/mr");
    set(&N::curseforge_cdn_base_url, "https://files.example/cf");

    EXPECT_EQ(rewrite_loader_maven("https://maven.fabricmc.net/net/fabricmc/x.jar"),
              "https://files.example/fam/net/fabricmc/x.jar");
    EXPECT_EQ(rewrite_loader_maven("https://maven.quiltmc.org/repository/release/"),
              "https://files.example/qum/repository/release/");
    // Both loader mirrors are set, yet a host that belongs to neither passes through.
    EXPECT_EQ(rewrite_loader_maven("https://libraries.minecraft.net/a.jar"),
              "https://libraries.minecraft.net/a.jar");
    EXPECT_EQ(rewrite_modrinth_cdn("https://cdn.modrinth.com/data/x/a.jar"),
              "https://files.example/mr/data/x/a.jar");
    // The CurseForge mirror is set as well, but this function must not apply it.
    EXPECT_EQ(rewrite_modrinth_cdn("https://edge.forgecdn.net/files/1/2/a.jar"),
              "https://edge.forgecdn.net/files/1/2/a.jar");
    EXPECT_EQ(rewrite_curseforge_cdn("https://edge.forgecdn.net/files/1/2/a.jar"),
              "https://files.example/cf/files/1/2/a.jar");
    EXPECT_EQ(rewrite_curseforge_cdn("https://cdn.modrinth.com/data/x/a.jar"),
              "https://cdn.modrinth.com/data/x/a.jar");

    // Cleared settings switch the mirror off.
    set(&N::fabric_maven_base_url, std::nullopt);
    set(&N::curseforge_cdn_base_url, "");
    // An absent setting and an empty one count alike.
    EXPECT_EQ(rewrite_loader_maven("https://maven.fabricmc.net/a.jar"), "https://maven.fabricmc.net/a.jar");
    EXPECT_EQ(rewrite_curseforge_cdn("https://edge.forgecdn.net/a.jar"), "https://edge.forgecdn.net/a.jar");
}

TEST_F(CdnSettings, LoaderMavenRewritesFabricThenQuilt) {
    using N = config::common_config::NetworkSettings;
    // A Fabric mirror that happens to be the Quilt maven host is rewritten again.
    set(&N::fabric_maven_base_url, "https://maven.quiltmc.org/fabric");
    set(&N::quilt_maven_base_url, "https://files.example/qum");
    EXPECT_EQ(rewrite_loader_maven("https://maven.fabricmc.net/a.jar"),
              "https://files.example/qum/fabric/a.jar");
}

}  // namespace
}  // namespace wrenfold::modification::cdn
