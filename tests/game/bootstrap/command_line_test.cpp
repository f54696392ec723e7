// The complete game command line of fixture version chains, per account kind
// and settings, and the same command run under the real Java.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "game/authlib_injector/agent.hpp"
#include "game/bootstrap/client_bootstrap.hpp"
#include "game/bootstrap/error.hpp"
#include "game/util/paths.hpp"
#include "platform/digest/digest.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"
#include "support/fake_game/fake_game.hpp"
#include "support/http/environment.hpp"
#include "support/http/scripted_server.hpp"
#include "support/social/backend_fakes.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace wrenfold::game::bootstrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using error::ClientBootstrapError;
using installation::model::Installation;
using installation::model::LoaderType;
using Args = std::vector<std::string>;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;
using wrenfold::testing::http::Reply;
using wrenfold::testing::http::ScriptedServer;

template <class T>
T block_on(boost::asio::awaitable<T> body) {
    return runtime::spawn(runtime::with_timeout(std::move(body), 120s)).wait();
}

constexpr std::string_view kMsUuid = "069a79f4-44e9-4726-a5be-fca90e38aaf5";

const char* kVanilla = R"({
  "id": "1.20.1", "type": "release", "mainClass": "net.minecraft.client.main.Main",
  "assetIndex": {"id": "5", "sha1": "", "size": 0, "totalSize": 0, "url": "https://meta.example/5.json"},
  "javaVersion": {"component": "java-runtime-gamma", "majorVersion": 17},
  "libraries": [
    {"name": "com.example:core:1.0", "downloads": {"artifact": {"path": "com/example/core/1.0/core-1.0.jar", "sha1": "", "size": 0, "url": "https://libraries.example/com/example/core/1.0/core-1.0.jar"}}},
    {"name": "org.lwjgl:lwjgl:3.3.1", "downloads": {"artifact": {"path": "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar", "sha1": "", "size": 0, "url": "https://libraries.example/l.jar"}}},
    {"name": "org.lwjgl:lwjgl:3.3.1:natives-linux", "rules": [{"action": "allow", "os": {"name": "linux"}}], "downloads": {"artifact": {"path": "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar", "sha1": "", "size": 0, "url": "https://libraries.example/n.jar"}}},
    {"name": "org.lwjgl:lwjgl:3.3.1:natives-macos", "rules": [{"action": "allow", "os": {"name": "osx"}}], "downloads": {"artifact": {"path": "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-macos.jar", "sha1": "", "size": 0, "url": "https://libraries.example/m.jar"}}}
  ],
  "arguments": {
    "jvm": ["-Djava.library.path=${natives_directory}", "-cp", "${classpath}",
            {"rules": [{"action": "allow", "os": {"name": "osx"}}], "value": ["-XstartOnFirstThread"]}],
    "game": ["--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir", "${game_directory}",
             "--assetsDir", "${assets_root}", "--assetIndex", "${assets_index_name}", "--uuid", "${auth_uuid}",
             "--accessToken", "${auth_access_token}", "--userType", "${user_type}", "--versionType", "${version_type}",
             {"rules": [{"action": "allow", "features": {"is_demo_user": true}}], "value": "--demo"},
             {"rules": [{"action": "allow", "features": {"has_custom_resolution": true}}],
              "value": ["--width", "${resolution_width}", "--height", "${resolution_height}"]},
             {"rules": [{"action": "allow", "features": {"is_quick_play_multiplayer": true}}],
              "value": ["--quickPlayMultiplayer", "${quickPlayMultiplayer}"]}]
  }
})";

const char* kFabric = R"({
  "id": "1.20.1-fabric-0.15.0", "inheritsFrom": "1.20.1", "mainClass": "net.fabricmc.loader.impl.launch.knot.KnotClient",
  "arguments": {"jvm": ["-DFabricMcEmu= net.minecraft.client.main.Main "], "game": []},
  "libraries": [{"name": "com.example:core:2.0", "url": "https://maven.example/"},
                {"name": "net.fabricmc:fabric-loader:0.15.0", "url": "https://maven.fabricmc.net/"}]
})";

const char* kOptifine = R"({
  "id": "1.20.1-optifine-HD_U_I6", "inheritsFrom": "1.20.1", "mainClass": "net.minecraft.launchwrapper.Launch",
  "arguments": {"game": ["--tweakClass", "optifine.OptiFineTweaker"], "jvm": []},
  "libraries": [{"name": "optifine:OptiFine:1.20.1_HD_U_I6"}, {"name": "net.minecraft:launchwrapper:1.12"}]
})";

const char* kComponent = R"({
  "id": "org.example.extra", "mainClass": "",
  "libraries": [{"name": "org.example:extra:1.0", "downloads": {"artifact": {"path": "org/example/extra/1.0/extra-1.0.jar", "sha1": "", "size": 0, "url": "https://x.example/e.jar"}}}]
})";

const char* kLegacy = R"({
  "id": "1.7.10", "type": "release", "mainClass": "net.minecraft.client.main.Main",
  "minecraftArguments": "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory} --assetsDir ${assets_root} --assetIndex ${assets_index_name} --uuid ${auth_uuid} --accessToken ${auth_access_token} --userProperties ${user_properties} --userType ${user_type}",
  "assetIndex": {"id": "1.7.10", "sha1": "", "size": 0, "totalSize": 0, "url": "https://meta.example/1.7.10.json"},
  "libraries": [
    {"name": "com.example:core:1.0", "downloads": {"artifact": {"sha1": "", "size": 0, "url": "https://libraries.example/com/example/core/1.0/core-1.0.jar"}}},
    {"name": "com.example:malformed"}
  ]
})";

profile::AnyProfile microsoft() {
    profile::MicrosoftProfile p;
    p.username = "Steve";
    p.unique_id = *Uuid::parse(kMsUuid);
    p.minecraft_token.access_token = "ms-token";
    return p;
}

profile::AnyProfile offline() {
    profile::FreeProfile p;
    p.username = "Player";
    p.unique_id = *Uuid::parse("11111111-2222-4333-8444-555555555555");
    return p;
}

// The account testing::social::seed_backend_account writes.
profile::AnyProfile backend() {
    profile::WrenfoldProfile p;
    p.username = "FoldUser";
    p.unique_id = *Uuid::parse("5b0e3a54-3d5c-4b8e-9a51-6a8f2c7d9e10");
    return p;
}

class CommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = *config::common_config::COMMON_CONFIG->lock();
        java_ = util::locate_path("java").string();
        write_file(launch_ / "versions/1.20.1/1.20.1.json", kVanilla);
        write_file(launch_ / "versions/1.20.1-fabric-0.15.0/1.20.1-fabric-0.15.0.json", kFabric);
        write_file(launch_ / "versions/1.20.1-optifine-HD_U_I6/1.20.1-optifine-HD_U_I6.json", kOptifine);
        write_file(launch_ / "components/org.example.extra/component.json", kComponent);
        write_file(launch_ / "components/org.example.broken/component.json", "{\"id\": ");
        write_file(launch_ / "versions/1.7.10/1.7.10.json", kLegacy);
        for (const char* id : {"1.20.1", "1.7.10"})
            fs::copy_file(testing::fake_game::jar(), launch_ / "versions" / id / (std::string(id) + ".jar"));
        fs::create_directories(game_);

        config_.minecraft_settings.java_settings.java_path = java_;
        config_.minecraft_settings.java_settings.xms = 2048;
        remove_agent();
    }
    void TearDown() override {
        *config::common_config::COMMON_CONFIG->lock() = saved_;
        remove_agent();
    }
    static void remove_agent() {
        std::error_code ec;
        fs::remove(authlib_injector::agent_path(), ec);
    }

    Installation installation(std::string version = "1.20.1") const {
        Installation i;
        i.id = "golden";
        i.name = "Golden";
        i.version = std::move(version);
        i.game_directory = game_.string();
        i.launch_directory = launch_.string();
        return i;
    }

    ClientBootstrap build(const profile::AnyProfile& account, const Installation& inst) const {
        return block_on(ClientBootstrap::make(account, inst, config_));
    }
    Args args(const profile::AnyProfile& account, const Installation& inst) const {
        return build(account, inst).command.args;
    }

    std::string lib(std::string_view relative) const {
        return (launch_ / "libraries").string() + "/" + std::string(relative);
    }
    std::string jar(std::string_view id) const {
        return fmt::format("{}/versions/{}/{}.jar", launch_.string(), id, id);
    }
    std::string natives(std::string_view id) const {
        return fmt::format("{}/versions/{}/natives/natives-linux", launch_.string(), id);
    }
    // The class path of 1.20.1 after `front`; `with_core` false when a
    // later version of com.example:core replaced the game's own.
    std::string vanilla_cp(std::vector<std::string> front = {}, bool with_core = true) const {
        for (auto s : {"org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar", "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar"})
            front.push_back(lib(s));
        if (with_core) front.push_back(lib("com/example/core/1.0/core-1.0.jar"));
        front.push_back(jar("1.20.1"));
        std::string out;
        for (const auto& p : front) out += (out.empty() ? "" : ":") + p;
        return out;
    }

    // The JVM head every launch starts with, then the account's options.
    static Args head(std::string_view memory, const Args& access) {
        Args a{fmt::format("-Xmx{}m", memory), fmt::format("-Xms{}m", memory), "-Dlog4j2.formatMsgNoLookups=true",
               "-Dlog4j2.disableJmx=true"};
        a.insert(a.end(), access.begin(), access.end());
        a.emplace_back("-Dfile.encoding=UTF-8");
        return a;
    }
    static Args offline_hosts() {
        return {"-Dminecraft.api.auth.host=https://0.0.0.0", "-Dminecraft.api.account.host=https://0.0.0.0",
                "-Dminecraft.api.session.host=https://0.0.0.0", "-Dminecraft.api.services.host=https://0.0.0.0"};
    }
    Args modern_game(std::string_view name, std::string_view uuid, std::string_view token,
                     std::string_view user_type) const {
        return {"--username", std::string(name), "--version", "1.20.1", "--gameDir", game_.string(), "--assetsDir",
                (launch_ / "assets").string(), "--assetIndex", "5", "--uuid", std::string(uuid), "--accessToken",
                std::string(token), "--userType", std::string(user_type), "--versionType", "Wrenfold"};
    }
    // JVM head + modern jvm block + sandbox + main class + game arguments.
    Args modern(const Args& head_part, const std::string& cp, const Args& extra_jvm, std::string_view main_class,
                const Args& game) const {
        Args a = head_part;
        for (const auto& s : Args{"-Djava.library.path=" + natives("1.20.1"), "-cp", cp}) a.push_back(s);
        a.insert(a.end(), extra_jvm.begin(), extra_jvm.end());
        a.push_back("-Duser.home=" + game_.string());
        a.emplace_back(main_class);
        a.insert(a.end(), game.begin(), game.end());
        return a;
    }
    static Args plus(Args a, const Args& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    TempDir root_{"cmdline"};
    fs::path launch_ = root_ / "mc";
    fs::path game_ = root_ / "game dir";
    std::string java_;
    config::common_config::CommonConfiguration config_;
    config::common_config::CommonConfiguration saved_;
};

TEST_F(CommandLine, GoldenArgvOfEveryChainForMicrosoftAndOfflineAccounts) {
    const std::string ms_uuid = Uuid::parse(kMsUuid)->to_simple();
    const auto ms_game = modern_game("Steve", ms_uuid, "ms-token", "msa");
    const auto free_id = *Uuid::parse("11111111-2222-4333-8444-555555555555");
    const auto free_game = modern_game("Player", free_id.to_simple(), free_id.to_string(), "legacy");
    const std::string main = "net.minecraft.client.main.Main";

    Installation fabric = installation();
    fabric.modloader = installation::model::Modloader{LoaderType::Fabric, "0.15.0"};
    Installation optifine = installation();
    optifine.optifine = api::version_list_repository::OptifineVersion{"1.20.1", "HD_U", "I6", "OptiFine.jar", {}};
    optifine.components = {{"org.example.missing", {}, {}}, {"org.example.broken", {}, {}}, {"org.example.extra", {}, {}}};

    const std::string legacy_cp = lib("com/example/core/1.0/core-1.0.jar") + ":" + jar("1.7.10");
    const Args legacy_game{"--username", "Steve", "--version", "1.7.10", "--gameDir", game_.string(),
                           "--assetsDir", (launch_ / "assets").string(), "--assetIndex", "1.7.10",
                           "--uuid", ms_uuid, "--accessToken", "ms-token", "--userProperties", "{}",
                           "--userType", "msa"};

    struct Case {
        const char* name;
        profile::AnyProfile account;
        Installation inst;
        Args expected;
    };
    const std::vector<Case> cases{
        {"vanilla, Microsoft", microsoft(), installation(), modern(head("2048", {}), vanilla_cp(), {}, main, ms_game)},
        {"vanilla, offline", offline(), installation(),
         modern(head("2048", offline_hosts()), vanilla_cp(), {}, main, free_game)},
        {"Fabric child of 1.20.1, Microsoft", microsoft(), fabric,
         modern(head("2048", {}),
                vanilla_cp({lib("net/fabricmc/fabric-loader/0.15.0/fabric-loader-0.15.0.jar"),
                            lib("com/example/core/2.0/core-2.0.jar")},
                           false),
                {"-DFabricMcEmu= net.minecraft.client.main.Main "}, "net.fabricmc.loader.impl.launch.knot.KnotClient",
                ms_game)},
        {"OptiFine and components, Microsoft", microsoft(), optifine,
         modern(head("2048", {}),
                vanilla_cp({lib("org/example/extra/1.0/extra-1.0.jar"),
                            lib("net/minecraft/launchwrapper/1.12/launchwrapper-1.12.jar"),
                            lib("optifine/OptiFine/1.20.1_HD_U_I6/OptiFine-1.20.1_HD_U_I6.jar")}),
                {}, "net.minecraft.launchwrapper.Launch",
                plus(ms_game, {"--tweakClass", "optifine.OptiFineTweaker"}))},
        {"old-style 1.7.10, Microsoft", microsoft(), installation("1.7.10"),
         plus(head("2048", {}), plus({"-Djava.library.path=" + natives("1.7.10"), "-Dminecraft.launcher.brand=Wrenfold",
                                      "-Dminecraft.launcher.version=2.0.7", "-cp", legacy_cp,
                                      "-Duser.home=" + game_.string(), main},
                                     legacy_game))},
    };
    for (const auto& c : cases) {
        const ClientBootstrap b = build(c.account, c.inst);
        EXPECT_EQ(b.command.args, c.expected) << c.name;
        EXPECT_EQ(b.command.program, java_) << c.name;
        EXPECT_EQ(b.command_line.front(), java_) << c.name;
        EXPECT_EQ(Args(b.command_line.begin() + 1, b.command_line.end()), b.command.args) << c.name;
        EXPECT_EQ(b.command.working_dir, game_) << c.name;
        EXPECT_EQ(b.working_dir, game_.string()) << c.name;
        const std::vector<std::pair<std::string, std::string>> env{{"FORMAT_MESSAGES_PATTERN_DISABLE_LOOKUPS", "true"}};
        EXPECT_EQ(b.command.env, env) << c.name;
    }
}

TEST_F(CommandLine, GoldenArgvOfSettingsOverrides) {
    const std::string ms_uuid = Uuid::parse(kMsUuid)->to_simple();
    const auto ms_game = modern_game("Steve", ms_uuid, "ms-token", "msa");
    const std::string main = "net.minecraft.client.main.Main";

    // The installation's own memory, JVM arguments, fullscreen and (empty)
    // server win over the settings' window size and server.
    config_.minecraft_settings.window_settings.window_size = config::common_config::WindowSize{480, 854, 60};
    config_.minecraft_settings.connect_to_server = "settings.example";
    Installation own = installation();
    own.java_settings.xms = 6144;
    own.java_settings.java_args = R"(-Dfoo="a b" -Xss2M)";
    own.window_settings.fullscreen = true;
    own.other_settings.server = "";
    EXPECT_EQ(args(microsoft(), own),
              plus(modern(plus(head("6144", {}), {"-Dfoo=a b", "-Xss2M"}), vanilla_cp(), {}, main, ms_game),
                   {"--width", "854", "--height", "480", "--fullscreen"}));

    // From the settings: a server, a zero width, and JVM arguments that do
    // not split (one argument as typed).
    config_.minecraft_settings.window_settings.window_size = config::common_config::WindowSize{480, 0, 60};
    config_.minecraft_settings.connect_to_server = "mc.example:25565";
    config_.minecraft_settings.java_settings.java_args = R"(-Dfoo="a b -Xss2M)";
    EXPECT_EQ(args(microsoft(), installation()),
              plus(modern(plus(head("2048", {}), {R"(-Dfoo="a b -Xss2M)"}), vanilla_cp(), {}, main, ms_game),
                   {"--height", "480", "--quickPlayMultiplayer", "mc.example:25565"}));

    // Nothing set anywhere: 1024 MiB.
    config_.minecraft_settings.java_settings.xms.reset();
    config_.minecraft_settings.java_settings.java_args.reset();
    config_.minecraft_settings.window_settings.window_size.reset();
    config_.minecraft_settings.connect_to_server.reset();
    EXPECT_EQ(args(microsoft(), installation()), modern(head("1024", {}), vanilla_cp(), {}, main, ms_game));
}

// The backend account: its game session and the checked agent, the offline
// fallback, and the refusals.
class BackendCommandLine : public CommandLine {
  protected:
    void SetUp() override {
        CommandLine::SetUp();
        testing::social::seed_backend_account("FAKETOKEN-launch");
        auto settings = config::common_config::COMMON_CONFIG->lock();
        settings->network_settings.skins_api_base_url = skins.url("/api/v1/skins/");
        settings->network_settings.authlib_injector_url = skins.url("/agent/authlib-injector.jar");
        settings->network_settings.authlib_injector_sha256 = digest::hash_hex(digest::Algorithm::Sha256, agent_jar);
    }
    void TearDown() override {
        testing::social::seed_signed_out();
        CommandLine::TearDown();
    }
    void serve_session() {
        skins.route("/api/v1/skins/public/skins/me/session",
                    Reply::json(R"({"uuid":"a1b2c3d4-0000-4000-8000-000000000001","name":"SkinName","access_token":"session-token"})"));
    }

    testing::http::NetworkReset network_;
    ScriptedServer skins;
    std::string agent_jar = std::string("PK\x03\x04", 4) + "a stand-in agent jar";
};

TEST_F(BackendCommandLine, SessionAccountStartsWithTheCheckedAgent) {
    serve_session();
    skins.route("/agent/authlib-injector.jar", Reply::text(agent_jar));
    const Args expected = modern(
        head("2048", {"-javaagent:" + authlib_injector::agent_path().string() + "=" + skins.url("/api/v1/skins/")}),
        vanilla_cp(), {}, "net.minecraft.client.main.Main",
        modern_game("SkinName", "a1b2c3d4000040008000000000000001", "session-token", "msa"));
    EXPECT_EQ(args(backend(), installation()), expected);

    const auto session = skins.requests("/api/v1/skins/public/skins/me/session");
    ASSERT_EQ(session.size(), 1u);
    EXPECT_EQ(session[0].method, "POST");
    EXPECT_EQ(session[0].header("authorization"), "Bearer FAKETOKEN-launch");
    EXPECT_EQ(session[0].body, "{}");
    EXPECT_EQ(wrenfold::testing::read_file(authlib_injector::agent_path()), agent_jar);

    // The installed jar is used again without a download while its digest holds.
    EXPECT_EQ(args(backend(), installation()), expected);
    EXPECT_EQ(skins.requests("/agent/authlib-injector.jar").size(), 1u);

    // The launch masks the session's token and session string wherever it logs.
    EXPECT_EQ(build(backend(), installation()).secrets,
              (std::vector<std::string>{"session-token", "token:session-token:a1b2c3d4-0000-4000-8000-000000000001"}));
}

TEST_F(BackendCommandLine, UnreachableSkinsServiceStartsOfflineWhileSignedIn) {
    skins.route("/api/v1/skins/public/skins/me/session", Reply::status(503));
    EXPECT_EQ(args(backend(), installation()),
              modern(head("2048", offline_hosts()), vanilla_cp(), {}, "net.minecraft.client.main.Main",
                     modern_game("FoldUser", "5b0e3a543d5c4b8e9a516a8f2c7d9e10", "", "msa")));
    EXPECT_TRUE(skins.requests("/agent/authlib-injector.jar").empty());
}

TEST_F(BackendCommandLine, RefusalsOfTheBackendAccount) {
    const auto failure = [&] {
        try {
            build(backend(), installation());
        } catch (const ClientBootstrapError& e) {
            return std::pair{e.kind(), std::string(e.what())};
        }
        return std::pair{ClientBootstrapError::Kind::UnknownError, std::string("built")};
    };
    serve_session();

    // A page instead of a jar.
    skins.route("/agent/authlib-injector.jar", Reply::text("<html>maintenance</html>"));
    EXPECT_EQ(failure(), std::pair(ClientBootstrapError::Kind::Localized, std::string("game.error.authlibUnavailable")));
    EXPECT_FALSE(fs::exists(authlib_injector::agent_path()));

    // A jar whose digest is not the configured one is neither kept nor used.
    skins.route("/agent/authlib-injector.jar", Reply::text(std::string("PK\x03\x04", 4) + "tampered"));
    EXPECT_EQ(failure().second, "game.error.authlibUnavailable");
    EXPECT_FALSE(fs::exists(authlib_injector::agent_path()));

    // No digest for a custom address: nothing is fetched, and the launch says why.
    config::common_config::COMMON_CONFIG->lock()->network_settings.authlib_injector_sha256.reset();
    const auto before = skins.requests("/agent/authlib-injector.jar").size();
    EXPECT_EQ(failure().first, ClientBootstrapError::Kind::NotConfigured);
    EXPECT_EQ(skins.requests("/agent/authlib-injector.jar").size(), before);

    // Signed out.
    testing::social::seed_signed_out();
    EXPECT_EQ(failure(),
              std::pair(ClientBootstrapError::Kind::Localized, std::string("game.error.wrenFoldSessionUnavailable")));
}

TEST_F(BackendCommandLine, AgentIsReplacedWhenEmptyOrAltered) {
    skins.route("/agent/authlib-injector.jar", Reply::text(agent_jar));
    for (const std::string& stale : {std::string(), std::string("PK\x03\x04", 4) + "old"}) {
        write_file(authlib_injector::agent_path(), stale);
        EXPECT_EQ(block_on(authlib_injector::ensure_agent()), authlib_injector::agent_path());
        EXPECT_EQ(wrenfold::testing::read_file(authlib_injector::agent_path()), agent_jar);
    }
    EXPECT_EQ(skins.requests("/agent/authlib-injector.jar").size(), 2u);
    // Nothing but the jar is left in its folder.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(authlib_injector::agent_path().parent_path())) ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(CommandLine, UrlSettingsLoseTrailingSlashesAndFallBack) {
    using authlib_injector::agent_url;
    auto set = [](std::optional<std::string> v) {
        config::common_config::COMMON_CONFIG->lock()->network_settings.authlib_injector_url = std::move(v);
    };
    config::origins::replace("authlib_injector", "https://default");
    const std::string fallback = authlib_injector::default_agent_url();
    EXPECT_TRUE(fallback.starts_with("https://default/")) << fallback;
    set("https://agent.example/a.jar//");
    EXPECT_EQ(agent_url(), "https://agent.example/a.jar");
    set("");
    EXPECT_EQ(agent_url(), fallback);
    set(std::nullopt);
    EXPECT_EQ(agent_url(), fallback);
    config::origins::replace("backend", "https://backend.example");
    EXPECT_EQ(authlib_injector::agent_api_url(), "https://backend.example/api/v1/skins/");
    auto set_skins = [](std::optional<std::string> v) {
        config::common_config::COMMON_CONFIG->lock()->network_settings.skins_api_base_url = std::move(v);
    };
    set_skins("https://skins.example/api//");
    EXPECT_EQ(authlib_injector::agent_api_url(), "https://skins.example/api/");
    set_skins(std::nullopt);
    config::origins::reset();
}

TEST_F(CommandLine, FilesTheBuildTouches) {
    // "options.txt": CRLF becomes LF, no final break, fullscreen follows the setting.
    write_file(game_ / "options.txt", "version:3465\r\nfullscreen:false\r\nlang:en_us\r\n");
    Installation inst = installation();
    inst.window_settings.fullscreen = true;
    build(microsoft(), inst);
    EXPECT_EQ(wrenfold::testing::read_file(game_ / "options.txt"), "version:3465\nfullscreen:true\nlang:en_us");

    // An unchanged file is not written again.
    const auto stamp = fs::last_write_time(game_ / "options.txt");
    fs::last_write_time(game_ / "options.txt", stamp - 1h);
    build(microsoft(), inst);
    EXPECT_EQ(fs::last_write_time(game_ / "options.txt"), stamp - 1h);

    // pre-1.6 assets: missing resources are added, existing ones kept.
    std::string legacy = kLegacy;
    legacy.replace(legacy.find("\"id\": \"1.7.10\", \"sha1\""), 14, "\"id\": \"pre-1.6\"");
    write_file(launch_ / "versions/1.7.10/1.7.10.json", legacy);
    write_file(launch_ / "assets/virtual/pre-1.6/sound/a.ogg", "new a");
    write_file(launch_ / "assets/virtual/pre-1.6/sound/b.ogg", "new b");
    write_file(game_ / "resources/sound/a.ogg", "mine");
    const Args a = args(microsoft(), installation("1.7.10"));
    EXPECT_EQ(wrenfold::testing::read_file(game_ / "resources/sound/a.ogg"), "mine");
    EXPECT_EQ(wrenfold::testing::read_file(game_ / "resources/sound/b.ogg"), "new b");
    const auto at = std::find(a.begin(), a.end(), "--assetsDir");
    ASSERT_NE(at, a.end());
    EXPECT_EQ(*(at + 1), (launch_ / "assets/virtual/pre-1.6").string());
}

TEST_F(CommandLine, BuildFailures) {
    const auto kind = [&](const Installation& inst) {
        try {
            build(microsoft(), inst);
        } catch (const ClientBootstrapError& e) {
            return e.kind();
        }
        return ClientBootstrapError::Kind::UnknownError;
    };
    Installation no_loader_version = installation();
    no_loader_version.modloader = installation::model::Modloader{LoaderType::Forge, std::nullopt};
    EXPECT_EQ(kind(no_loader_version), ClientBootstrapError::Kind::MissingData);
    EXPECT_EQ(kind(installation("1.99")), ClientBootstrapError::Kind::ManifestError);
    EXPECT_EQ(kind(installation("../1.20.1")), ClientBootstrapError::Kind::ManifestError);
    write_file(launch_ / "versions/1.20.1-quilt-1/1.20.1-quilt-1.json", R"({"id":"x","inheritsFrom":"../1.20.1"})");
    Installation escaping = installation();
    escaping.modloader = installation::model::Modloader{LoaderType::Quilt, "1"};
    EXPECT_EQ(kind(escaping), ClientBootstrapError::Kind::ManifestError);
    config_.minecraft_settings.java_settings.java_path = (root_ / "no-java").string();
    EXPECT_EQ(kind(installation()), ClientBootstrapError::Kind::AnyError);
}

// The built command, run as it stands: the fake game is the client jar and
// its main class; it prints what the JVM and the launcher gave it.
TEST_F(CommandLine, BuiltCommandRunsUnderTheRealJava) {
    std::string doc = kFabric;
    doc.replace(doc.find("net.fabricmc.loader.impl.launch.knot.KnotClient"),
                std::string_view("net.fabricmc.loader.impl.launch.knot.KnotClient").size(), "FakeGame");
    write_file(launch_ / "versions/1.20.1-fabric-0.15.0/1.20.1-fabric-0.15.0.json", doc);
    Installation inst = installation();
    inst.modloader = installation::model::Modloader{LoaderType::Fabric, "0.15.0"};
    inst.java_settings.java_args = "-Xss2M";
    const ClientBootstrap b = build(microsoft(), inst);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addchdir_np(&actions, b.command.working_dir.c_str());
    std::vector<char*> argv;
    std::vector<std::string> storage = b.command_line;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, b.command.program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string printed;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;

    std::string expected = fmt::format("classpath={}\nlibrary_path={}\nworking_dir={}\n",
                                       vanilla_cp({lib("net/fabricmc/fabric-loader/0.15.0/fabric-loader-0.15.0.jar"),
                                                   lib("com/example/core/2.0/core-2.0.jar")},
                                                  false),
                                       natives("1.20.1"), game_.string());
    for (const auto& arg : modern_game("Steve", Uuid::parse(kMsUuid)->to_simple(), "ms-token", "msa"))
        expected += "arg=" + arg + "\n";
    EXPECT_EQ(printed, expected);
}

}  // namespace
}  // namespace wrenfold::game::bootstrap
