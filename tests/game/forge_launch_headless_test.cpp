// Forge and NeoForge installations started through the headless launcher:
// the first start fetches and checks the installer, runs it, fetches its
// libraries and runs the game on Java 17; a second start runs no installer
// and fetches nothing already there.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "installation/model.hpp"
#include "platform/digest/digest.hpp"
#include "support/fake_game/fake_game.hpp"
#include "support/headless.hpp"
#include "support/http/shaped_link.hpp"
#include "support/loaders/fake_installer_pack.hpp"
#include "support/loaders/loader_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::game {
namespace {

namespace fs = std::filesystem;
namespace loaders = wrenfold::testing::loaders;
using installation::model::Installation;
using installation::model::LoaderType;
using wrenfold::testing::read_file;
using wrenfold::testing::write_file;
using wrenfold::testing::zip::write_zip;
using wrenfold::testing::http::Reply;

// A headless launcher with a free account and one installation, started
// through to the game's end as often as a test asks.
class HeadlessLoaderStart : public ::testing::Test {
  protected:
    // `services` is ready before this body runs, and so are `home` and the paths built from it, so
    // the directory can be made and the catalogue routed here. The derived fixtures add their
    // loader's routes later, in SetUp().
    explicit HeadlessLoaderStart(std::string game_version)
        : services{read_file(wrenfold::testing::fake_game::jar()), std::move(game_version)} {
        fs::create_directories(launch);
        loaders::link_java17(launch, "java-runtime-gamma");
        serve_catalogue();
    }

    // The catalogue the launcher reads: the one game version of `services`.
    void serve_catalogue() {
        // Release and snapshot both name the one version, and its url leads to
        // /mojang/<version>.json on the fake server. For 1.12.2 the legacy fixture routes its own
        // document at that same path, so the two must agree.
        services.server.route(
            "/mc/game/version_manifest_v2.json",
            Reply::json(fmt::format(R"({{"latest":{{"release":"{0}","snapshot":"{0}"}},"versions":[)"
                                    R"({{"id":"{0}","type":"release","url":"{1}",)"
                                    R"("releaseTime":"2023-06-12T13:25:51+00:00"}}]}})",
                                    services.game_version,
                                    services.server.url("/mojang/" + services.game_version + ".json"))));
    }

    // The services file: Mojang's origins and `loaders` at the fakes, every other one closed.
    void write_services(std::map<std::string, std::string> loaders) {
        // The map is a copy, so these three names are added without touching the caller's; an
        // entry the caller gave under one of them is overwritten.
        for (const char* name : {"mojang_meta", "mojang_resources", "mojang_libraries"})
            loaders[name] = services.server.origin();
        // The tests pass this path on the launcher's command line, so write_services() has to run
        // before a session is made.
        services_json = wrenfold::testing::services_file(home.path(), loaders);
    }

    // Gives the record as JSON text, which add_installation() splices into its command as an
    // object, without quotes around it.
    std::string installation_json(LoaderType loader, const std::string& version) const {
        auto record = Installation::make("Forge", services.game_version);
        record.modloader = installation::model::Modloader{loader, version};
        record.launch_directory = launch.string();
        record.game_directory = (home / "game").string();
        return json::to_text(record);
    }

    // Uses command ids 1 and 2, so the tests number their starts from 3. A failed ASSERT leaves
    // just this helper, not the test that called it; callers must therefore check
    // HasFatalFailure() before they go on.
    void add_installation(wrenfold::testing::HeadlessSession& session, const std::string& installation) {
        session.send(R"({"id":1,"cmd":"add_free_account","args":{"name":"Player"}})");
        ASSERT_TRUE(session.wait_for_answer(1));
        session.send(R"({"id":2,"cmd":"add_installation","args":{"installation":)" + installation + "}}");
        ASSERT_TRUE(session.wait_for_answer(2));
        // The new installation's id is read from the launcher's recorded output: the line whose
        // `id` is the number 2 and whose `ok` object holds an `id`. A refused command has no such
        // line and leaves the string empty, which the check below catches.
        for (const auto& l : wrenfold::testing::headless_detail::read_lines(home / "stdout.txt"))
            if (const auto* n = l.find("id"); n && n->is_number() && n->number_text() == "2")
                if (const auto* ok = l.find("ok"); ok && ok->find("id")) installation_id = ok->find("id")->as_string();
        ASSERT_FALSE(installation_id.empty());
    }

    // The payloads of the `event` lines so far.
    std::vector<std::string> events(const std::string& event) const {
        // A payload is taken when it is a string or an object with a string `line`, so "x" and
        // {"line":"x"} both yield x. Payloads of another shape are skipped. The whole output is
        // read again on each call, so lines of earlier starts are included.
        std::vector<std::string> out;
        for (const auto& l : wrenfold::testing::headless_detail::read_lines(home / "stdout.txt"))
            if (const auto* e = l.find("event"); e && e->is_string() && e->as_string() == event) {
                if (const auto* p = l.find("payload"); p && p->is_string())
                    out.push_back(p->as_string());
                else if (const auto* line = p ? p->find("line") : nullptr; line && line->is_string())
                    // A game's line comes with its run.
                    out.push_back(line->as_string());
            }
        return out;
    }

    // One start through to the game's end.
    void start(wrenfold::testing::HeadlessSession& session, int n) {
        std::error_code ec;
        // A file left by the previous start would let the next game go at once, so it is removed
        // before the command is sent.
        fs::remove(go, ec);
        session.send(fmt::format(R"({{"id":{},"cmd":"start_minecraft","args":{{"installation":"{}"}}}})", n,
                                 installation_id));
        EXPECT_TRUE(session.wait_for_answer(n));
        // The output file holds the whole session, so the wait is for a running total. The first
        // start needs one played-time event and the second needs two; waiting for just one would
        // end the second wait immediately, on the first game's event.
        const auto count = ++starts;
        const auto played = [&] {
            std::size_t seen = 0;
            for (const auto& l : wrenfold::testing::headless_detail::read_lines(home / "stdout.txt"))
                if (const auto* e = l.find("event"); e && e->is_string() && e->as_string() == "profile:played_time")
                    ++seen;
            return seen >= count;
        };
        // The deadline covers the game's run and not the wait for the answer above. It keeps a
        // game that never reports its end from hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        while (!played() && std::chrono::steady_clock::now() < deadline) {
            // The game waits for this file; it is written until the game has ended.
            write_file(go, "x");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Looks once more after the loop, so an event that arrived around the deadline still
        // counts. A miss is recorded without stopping the test.
        EXPECT_TRUE(played()) << "start " << n;
    }

    loaders::LoaderServices services;
    // `launch` and `go` are initialised from `home`, and members are initialised in declaration
    // order, so `home` must stay above them.
    wrenfold::testing::TempDir home{"headless-forge"};
    fs::path launch = home / "launch";
    fs::path go = home / "go";
    fs::path services_json;
    std::string installation_id;
    // Counts the starts of one test; GoogleTest builds a new fixture for each test, so it begins
    // at zero every time.
    std::size_t starts = 0;
};

// The parameter picks the loader: false is Forge and true is NeoForge. Both get the same fake
// installer and differ in the version, the installer's address and the resulting version id.
class HeadlessForgeLaunch : public HeadlessLoaderStart, public ::testing::WithParamInterface<bool> {
  protected:
    HeadlessForgeLaunch() : HeadlessLoaderStart("1.20.1") {}

    void SetUp() override {
        // Must come first, because installer_path() depends on it when the routes are set below.
        neo = GetParam();
        // Routes the library's bytes at /files/lib.jar and returns the JSON that describes them,
        // which goes unquoted into the version document below.
        const std::string library = services.artifact("org/lib/1/lib-1.jar", services.game_jar, "/files/lib.jar");

        auto entries = wrenfold::testing::loaders::fake_installer_classes();
        entries.push_back({"install_profile.json", R"({"version":"upstream"})"});
        // Doubled braces come out of the formatter as single ones, so the id is stored as the
        // literal ${id}. The game arguments are a small script: print the user line, wait for the
        // `go` file that start() writes, then exit with 0.
        entries.push_back(
            {"fake/version.json",
             fmt::format(R"({{"id":"${{id}}","inheritsFrom":"1.20.1","mainClass":"ScriptedGame",)"
                         R"("arguments":{{"game":["out:Setting user: Player","wait-file:{}","exit:0"],"jvm":[]}},)"
                         R"("libraries":[{{"name":"org:lib:1","downloads":{{"artifact":{}}}}}]}})",
                         go.string(), library)});
        entries.push_back({"fake/script.txt", "exit 0\n"});
        write_zip(home / "installer.jar", entries);
        // The archive is read back so that the served bytes and the digest beside them come from
        // the same data; a change to the entries needs no digest updated by hand.
        const std::string installer = read_file(home / "installer.jar");
        services.server.route(installer_path(), Reply::text(installer));
        services.server.route(installer_path() + ".sha1",
                              Reply::text(digest::hash_hex(digest::Algorithm::Sha1, installer)));

        // Both loaders' origins are set whichever one is under test. Their prefixes, /maven and
        // /neo, must match the start of installer_path().
        write_services({{"forge_maven", services.server.url("/maven")}, {"neoforge_maven", services.server.url("/neo")}});
    }

    // Serves both as the route and as the key for counting requests. Forge's version part carries
    // the game version, as in 1.20.1-47.2.0, while NeoForge's is 20.2.3 alone, under a `releases`
    // directory.
    std::string installer_path() const {
        return neo ? "/neo/releases/net/neoforged/neoforge/20.2.3/neoforge-20.2.3-installer.jar"
                   : "/maven/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar";
    }
    // Names both the directory and the document in it, such as
    // versions/1.20.1-forge-47.2.0/1.20.1-forge-47.2.0.json.
    std::string id() const { return neo ? "1.20.1-neoforge-20.2.3" : "1.20.1-forge-47.2.0"; }
    std::size_t installer_runs() const { return wrenfold::testing::loaders::fake_installer_runs(launch); }

    bool neo = false;
};

// Both starts share one session and one launch directory. The request counts noted after the first
// start are compared with those after the second, so a repeated download shows up as a higher
// number.
TEST_P(HeadlessForgeLaunch, FirstStartInstallsASecondRunsNoInstaller) {
    wrenfold::testing::HeadlessSession session(home.path(), {"--wait-started", "--services", services_json.string()});
    add_installation(session, installation_json(neo ? LoaderType::NeoForge : LoaderType::Forge, neo ? "20.2.3" : "47.2.0"));
    if (HasFatalFailure()) return;

    start(session, 3);
    EXPECT_EQ(installer_runs(), 1u);
    EXPECT_TRUE(fs::exists(launch / "versions" / id() / (id() + ".json")));
    EXPECT_EQ(read_file(launch / "libraries/org/lib/1/lib-1.jar"), services.game_jar);
    const auto installer_requests = services.server.requests(installer_path()).size();
    const auto library_requests = services.server.requests("/files/lib.jar").size();
    // Without this, equal counts later could also mean that the installer was never requested at
    // all.
    EXPECT_GE(installer_requests, 1u);

    start(session, 4);
    // The count of runs is kept under the launch directory and adds up over starts, so one still
    // means that the second start ran nothing.
    EXPECT_EQ(installer_runs(), 1u);
    EXPECT_EQ(services.server.requests(installer_path()).size(), installer_requests);
    EXPECT_EQ(services.server.requests("/files/lib.jar").size(), library_requests);

    const auto run = session.finish();
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    for (int n = 3; n <= 4; ++n) EXPECT_EQ(wrenfold::testing::error_of(run.answer(n)), "(no error)") << n;
}

// The first start over a player's link with a one-second time-out: the
// catalogue, the installer, its libraries and the game's files come through
// a link that takes several time-outs for all of them.
TEST_P(HeadlessForgeLaunch, AFirstStartOverASlowLinkInstallsAndRuns) {
    // The settings have to be in place before the session starts the launcher.
    write_file(home / "data" / ".wrenfold" / "common.json", R"({"network_settings":{"request_timeout":1}})");
    // Declared before the session, so the link is up when the launcher starts and outlives it. One
    // connection gets 262144 bytes a second and all together 524288, so two at full speed fill the
    // link. The first-byte delay of 150 ms stays well under the one-second time-out.
    const wrenfold::testing::http::ShapedLink link({.first_byte = std::chrono::milliseconds(150),
                                                    .connection_bytes_per_second = 256 << 10,
                                                    .total_bytes_per_second = 512 << 10,
                                                    .jitter = std::chrono::milliseconds(30)});
    wrenfold::testing::HeadlessSession session(home.path(), {"--wait-started", "--services", services_json.string()});
    add_installation(session, installation_json(neo ? LoaderType::NeoForge : LoaderType::Forge, neo ? "20.2.3" : "47.2.0"));
    if (HasFatalFailure()) return;
    start(session, 3);
    EXPECT_EQ(installer_runs(), 1u);
    EXPECT_EQ(read_file(launch / "libraries/org/lib/1/lib-1.jar"), services.game_jar);
    // Shows that the traffic really went through the link; over a direct connection the other
    // checks could pass without testing anything slow.
    EXPECT_GT(link.answers(), 5u);
    const auto run = session.finish();
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(wrenfold::testing::error_of(run.answer(3)), "(no error)");
}

// The names become test suffixes, so a failure ends in /Forge or /NeoForge instead of a bare
// index.
INSTANTIATE_TEST_SUITE_P(ForgeAndNeoForge, HeadlessForgeLaunch, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NeoForge" : "Forge"; });

// Forge 1.12.2 takes the launch wrapper: its version document comes from the
// Prism meta or, when that has none (404), names the universal jar. The fake
// launch wrapper (tests/support/loaders/legacy_forge) stands in for the Forge
// jars and runs the fake game.
class HeadlessLegacyForgeLaunch : public HeadlessLoaderStart, public ::testing::WithParamInterface<bool> {
  protected:
    static constexpr std::string_view kId = "1.12.2-forge-14.23.5.2860";
    // The same Maven path serves as the route below /maven/, as the place under `libraries` and as
    // the `path` in the expected document.
    static constexpr std::string_view kUniversal =
        "net/minecraftforge/forge/1.12.2-14.23.5.2860/forge-1.12.2-14.23.5.2860-universal.jar";
    static constexpr std::string_view kWrapper = "net/minecraft/launchwrapper/1.12/launchwrapper-1.12.jar";
    static constexpr std::string_view kAsm = "org/ow2/asm/asm-all/5.2/asm-all-5.2.jar";

    HeadlessLegacyForgeLaunch() : HeadlessLoaderStart("1.12.2") {}

    void SetUp() override {
        from_meta = GetParam();
        // The game of that era reads its arguments from one line.
        json::Value vanilla = json::parse(services.game_document);
        // The modern `arguments` object is taken out before the one-line form goes in, so the
        // document carries a single set of arguments.
        std::erase_if(vanilla.members(), [](const auto& m) { return m.first == "arguments"; });
        // expected_document() repeats this text with the tweaker appended, so a change here must
        // be made there too.
        vanilla.members().emplace_back(
            "minecraftArguments",
            json::Value::string(fmt::format("--username ${{auth_player_name}} --version ${{version_name}} "
                                            "wait-file:{} exit:0",
                                            go.string())));
        services.server.route("/mojang/1.12.2.json", Reply::json(json::to_text(vanilla)));

        // One jar is served as the universal jar and, in the meta case, as the launch wrapper as
        // well, which is why the test compares both installed files with `jar`.
        jar = read_file(WRENFOLD_FAKE_LEGACY_FORGE_JAR);
        const std::string sha1 = digest::hash_hex(digest::Algorithm::Sha1, jar);
        const std::string origin = services.server.origin();
        services.server.route("/maven/" + std::string(kUniversal), Reply::text(jar));
        services.server.route("/maven/" + std::string(kUniversal) + ".sha1", Reply::text(sha1));
        if (from_meta) {
            // As the meta lists them: the Forge jar under a maven of its own,
            // the wrapper with no path (so from Mojang's libraries) and a
            // library with its path and digest.
            services.server.route("/" + std::string(kWrapper), Reply::text(jar));
            // The library is served with the game jar's bytes, and expected_document() takes its
            // digest from those same bytes.
            const std::string asm_artifact = services.artifact(kAsm, services.game_jar, "/files/asm.jar");
            // The wrapper's own url names a host the test does not serve. The expected document
            // instead has the path derived from its name,
            // net/minecraft/launchwrapper/1.12/launchwrapper-1.12.jar, below the fake Mojang
            // origin. For the Forge jar, `url` is a base to which the Maven path is added.
            services.server.route(
                "/prism/v1/net.minecraftforge/14.23.5.2860.json",
                Reply::json(fmt::format(
                    R"({{"formatVersion":1,"mainClass":"net.minecraft.launchwrapper.Launch",)"
                    R"("+tweakers":["net.minecraftforge.fml.common.launcher.FMLTweaker"],"libraries":[)"
                    R"({{"name":"net.minecraft:launchwrapper:1.12","downloads":{{"artifact":)"
                    R"({{"sha1":"{}","size":{},"url":"https://libraries.example/launchwrapper-1.12.jar"}}}}}},)"
                    R"({{"name":"org.ow2.asm:asm-all:5.2","downloads":{{"artifact":{}}}}},)"
                    R"({{"name":"net.minecraftforge:forge:1.12.2-14.23.5.2860:universal","url":"{}/maven/"}}]}})",
                    sha1, jar.size(), asm_artifact, origin)));
        } else {
            services.server.route("/prism/v1/net.minecraftforge/14.23.5.2860.json", Reply::status(404));
        }
        write_services({{"forge_maven", origin + "/maven"}, {"prism_meta", origin + "/prism"}});
    }

    // One library as the written document shows it. The indentation inside the raw string is part
    // of the comparison and must not be reformatted. The size is always 0, and the arguments are
    // passed in the order of the text, with the name last.
    static std::string entry(std::string_view name, std::string_view path, std::string_view sha1,
                             const std::string& url) {
        return fmt::format(R"(    {{
      "downloads": {{
        "artifact": {{
          "path": "{}",
          "sha1": "{}",
          "size": 0,
          "url": "{}"
        }}
      }},
      "name": "{}"
    }})",
                           path, sha1, url, name);
    }

    // The document the road writes, byte for byte.
    std::string expected_document() const {
        const std::string origin = services.server.origin();
        std::string libraries;
        std::string tweaker;
        // The meta case lists three libraries in the order the meta gave them, and the fallback
        // lists the universal jar alone. Just the library that came with a path keeps its digest;
        // the wrapper's is expected empty even though the meta states one.
        if (from_meta) {
            libraries = entry("net.minecraft:launchwrapper:1.12", kWrapper, "", origin + "/" + std::string(kWrapper)) +
                        ",\n" +
                        entry("org.ow2.asm:asm-all:5.2", kAsm,
                              digest::hash_hex(digest::Algorithm::Sha1, services.game_jar),
                              services.server.url("/files/asm.jar")) +
                        ",\n" +
                        entry("net.minecraftforge:forge:1.12.2-14.23.5.2860:universal", kUniversal, "",
                              origin + "/maven/" + std::string(kUniversal));
            tweaker = "net.minecraftforge.fml.common.launcher.FMLTweaker";
        } else {
            libraries = entry("net.minecraftforge:forge:1.12.2-14.23.5.2860:universal", kUniversal, "",
                              origin + "/maven/" + std::string(kUniversal));
            // With no meta to name a tweaker, the fallback is expected to use this class, which
            // differs from the one the meta lists.
            tweaker = "cpw.mods.fml.common.launcher.FMLTweaker";
        }
        // The argument line is the vanilla one followed by --tweakClass and the tweaker. Both
        // times are the fixed epoch, so the text does not depend on when the test runs, and there
        // is no newline after the last brace.
        return fmt::format(R"({{
  "id": "1.12.2-forge-14.23.5.2860",
  "inheritsFrom": "1.12.2",
  "libraries": [
{}
  ],
  "mainClass": "net.minecraft.launchwrapper.Launch",
  "minecraftArguments": "--username ${{auth_player_name}} --version ${{version_name}} wait-file:{} exit:0 --tweakClass {}",
  "releaseTime": "1970-01-01T00:00:00+00:00",
  "time": "1970-01-01T00:00:00+00:00",
  "type": "release"
}})",
                           libraries, go.string(), tweaker);
    }

    // Counts the requests for jars apart from the game's own client jar. Paths ending in .sha1 do
    // not match, so digest lookups leave the number unchanged.
    std::size_t library_requests() const {
        std::size_t n = 0;
        for (const auto& r : services.server.requests())
            if (r.path.ends_with(".jar") && r.path != "/mojang/client.jar") ++n;
        return n;
    }

    bool from_meta = false;
    std::string jar;
};

TEST_P(HeadlessLegacyForgeLaunch, FirstStartWritesTheDocumentAndStartsASecondFetchesNothingAgain) {
    wrenfold::testing::HeadlessSession session(home.path(), {"--wait-started", "--services", services_json.string()});
    add_installation(session, installation_json(LoaderType::Forge, "14.23.5.2860"));
    if (HasFatalFailure()) return;

    start(session, 3);
    const fs::path document = launch / "versions" / kId / (std::string(kId) + ".json");
    // Checked before the second start as well as after it, so a document that was wrong at first
    // and one rewritten later can be told apart.
    EXPECT_EQ(read_file(document), expected_document());
    EXPECT_EQ(read_file(launch / "libraries" / kUniversal), jar);
    if (from_meta) {
        EXPECT_EQ(read_file(launch / "libraries" / kWrapper), jar);
        EXPECT_EQ(read_file(launch / "libraries" / kAsm), services.game_jar);
    }
    // The wrapper found its tweaker on the class path and ran the game as the player.
    const std::string tweaker = from_meta ? "net.minecraftforge.fml.common.launcher.FMLTweaker"
                                          : "cpw.mods.fml.common.launcher.FMLTweaker";
    // Read while there has been one start, so the lines found below belong to that run. They are
    // compared as whole lines, not as parts of one.
    const auto log = events("game:log");
    EXPECT_NE(std::find(log.begin(), log.end(), "Launch tweaker: " + tweaker), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "Setting user: Player"), log.end());
    // This version is set up from its document and libraries, so the installer must not even be
    // asked for.
    EXPECT_TRUE(services.server.requests("/maven/net/minecraftforge/forge/1.12.2-14.23.5.2860/"
                                         "forge-1.12.2-14.23.5.2860-installer.jar")
                    .empty());
    const auto libraries = library_requests();
    // The meta case needs at least the universal jar, the wrapper and the asm library; the
    // fallback needs the universal jar. The lower bound keeps the comparison after the second
    // start from passing on zero requests.
    EXPECT_GE(libraries, from_meta ? 3u : 1u);

    start(session, 4);
    EXPECT_EQ(library_requests(), libraries);
    EXPECT_EQ(read_file(document), expected_document());

    const auto run = session.finish();
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    // The ids are the ones given to start() above, so each start's own answer is checked for an
    // error.
    for (int n = 3; n <= 4; ++n) EXPECT_EQ(wrenfold::testing::error_of(run.answer(n)), "(no error)") << n;
}

// True serves the meta document and false answers 404 for it, so both sources of the version
// document go through the same test.
INSTANTIATE_TEST_SUITE_P(MetaAndFallback, HeadlessLegacyForgeLaunch, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "PrismMeta" : "MetaNotFound"; });

}  // namespace
}  // namespace wrenfold::game
