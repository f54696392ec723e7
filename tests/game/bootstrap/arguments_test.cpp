#include "game/bootstrap/arguments.hpp"

#include <gtest/gtest.h>

#include "game/bootstrap/builder.hpp"
#include "game/bootstrap/error.hpp"

namespace wrenfold::game::bootstrap::arguments {
namespace {

namespace mvm = model::minecraft_version_manifest;
using Args = std::vector<std::string>;

TEST(DedupArgument, RepeatedOptionKeepsOnlyItsLastOccurrence) {
    Args list{"--username", "Old", "--version", "1.20.1"};
    EXPECT_TRUE(dedup_argument(list, "--username"));
    EXPECT_EQ(list, (Args{"--version", "1.20.1"}));
    // A repeated plain value stays; an option followed by another option
    // loses only itself.
    EXPECT_TRUE(dedup_argument(list, "1.20.1"));
    EXPECT_EQ(list.size(), 2u);
    Args flags{"--demo", "--fullscreen"};
    EXPECT_TRUE(dedup_argument(flags, "--demo"));
    EXPECT_EQ(flags, Args{"--fullscreen"});
    EXPECT_FALSE(dedup_argument(flags, "--width"));
}

class Arguments : public ::testing::Test {
  protected:
    Args game_part(const mvm::MinecraftVersionManifest& manifest) {
        const PlaceholderMap map = placeholder_map(values);
        Args all = build_arguments({.manifest = manifest, .placeholders = map, .settings = values.settings});
        const auto main = std::find(all.begin(), all.end(), "Main");
        return Args(main + 1, all.end());
    }
    PlaceholderValues values{.version_name = "1.20.1",
                             .account = {.player_name = "Steve", .uuid = "u", .access_token = "t", .user_type = "msa"}};
};

TEST_F(Arguments, OldStyleRepeatsAndTheSkipAfterADuplicate) {
    mvm::MinecraftVersionManifest m;
    m.main_class = "Main";
    m.minecraft_arguments = "  --username ${auth_player_name}  --version ${version_name} --username Fixed ";
    EXPECT_EQ(game_part(m), (Args{"--version", "1.20.1", "--username", "Fixed"}));

    // A second copy of a plain value stays, and the argument after it is not
    // checked (so its own duplicate stays too).
    m.minecraft_arguments = "--version ${version_name} ${version_name} --version";
    EXPECT_EQ(game_part(m), (Args{"--version", "1.20.1", "1.20.1", "--version"}));

    // Old style, then new style: the new part's check starts afresh and
    // removes the old option with its value.
    m.minecraft_arguments = "--a x x";
    m.arguments = mvm::Arguments{.game = {std::string("--a"), std::string("y")}, .jvm = {}};
    EXPECT_EQ(game_part(m), (Args{"x", "--a", "y"}));
}

TEST_F(Arguments, RuledGameEntriesNeedTheirPlaceholder) {
    mvm::MinecraftVersionManifest m;
    m.main_class = "Main";
    m.arguments = mvm::Arguments{
        .game = {mvm::SpecificalArgument{{}, {"--demo"}},
                 mvm::SpecificalArgument{{}, {"--width", "${resolution_width}", "--height", "${resolution_height}"}},
                 mvm::SpecificalArgument{{}, {"--quickPlayMultiplayer", "${quickPlayMultiplayer}"}}},
        .jvm = {}};
    EXPECT_EQ(game_part(m), Args{});
    values.settings.window_size = config::common_config::WindowSize{480, 0, 0};
    values.settings.server = "mc.example";
    values.settings.fullscreen = true;
    EXPECT_EQ(game_part(m), (Args{"--height", "480", "--quickPlayMultiplayer", "mc.example", "--fullscreen"}));
    const auto map = placeholder_map(values);
    EXPECT_EQ(map.at("${server_ip}"), "mc.example");
    EXPECT_FALSE(map.contains("${resolution_width}"));
}

TEST_F(Arguments, JvmPartOfAQuiltOfflineLaunch) {
    mvm::MinecraftVersionManifest m;
    m.main_class = "Main";
    m.arguments = mvm::Arguments{.game = {}, .jvm = {std::string("-cp"), std::string("${classpath}")}};
    values.classpath = "a.jar:b.jar";
    values.settings.memory_mib = 4096;
    const PlaceholderMap map = placeholder_map(values);
    const Args all = build_arguments({.manifest = m,
                                      .placeholders = map,
                                      .settings = values.settings,
                                      .access = {.offline_hosts = true},
                                      .quilt = true,
                                      .game_directory = "/games/my world"});
    EXPECT_EQ(all, (Args{"-Xmx4096m", "-Xms4096m", "-Dlog4j2.formatMsgNoLookups=true", "-Dlog4j2.disableJmx=true",
                         "-Dminecraft.api.auth.host=https://0.0.0.0", "-Dminecraft.api.account.host=https://0.0.0.0",
                         "-Dminecraft.api.session.host=https://0.0.0.0",
                         "-Dminecraft.api.services.host=https://0.0.0.0", "-Dfile.encoding=UTF-8",
                         "-Dloader.disable_forked_guis=true", "-cp", "a.jar:b.jar", "-Duser.home=/games/my world",
                         "Main"}));
}

TEST(Builder, LibraryKeysAndVersionCutoff) {
    using builder::library_key;
    EXPECT_EQ(library_key("a:b:1.0"), "a:b");
    EXPECT_EQ(library_key("org.lwjgl:lwjgl:3.3.1"), "org.lwjgl:lwjgl");
    EXPECT_EQ(library_key("org.lwjgl:lwjgl:3.3.1:natives-linux"), "org.lwjgl:lwjgl:natives-linux");
    EXPECT_EQ(library_key("a:b:\xd9\xa3"), "a:b");  // an Arabic-Indic digit counts
    EXPECT_EQ(library_key("a:b"), "a:b");
    using builder::newer_than_1_5_2;
    for (const char* v : {"1.5.3", "1.6", "1.20.1", "2.0", "not a version"}) EXPECT_TRUE(newer_than_1_5_2(v)) << v;
    for (const char* v : {"1.5.2", "1.5", "1.4.7", "13w10a"}) EXPECT_FALSE(newer_than_1_5_2(v)) << v;
    EXPECT_EQ(builder::rewrite_fullscreen("fullscreen:\nfullscreen:true\r\nx\n", false), "fullscreen:false\nfullscreen:false\nx");
}

}  // namespace
}  // namespace wrenfold::game::bootstrap::arguments
