// Fabric and Quilt installations started through the headless launcher:
// the first start installs the loader and runs the game on Java 17, later
// starts only check what is on disk, and damaged files heal.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "game/util/paths.hpp"
#include "installation/model.hpp"
#include "model/minecraft_version_manifest.hpp"
#include "support/fake_game/fake_game.hpp"
#include "platform/digest/digest.hpp"
#include "support/headless.hpp"
#include "support/http/shaped_link.hpp"
#include "support/loaders/loader_fakes.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::game {
namespace {

namespace fs = std::filesystem;
namespace loaders = wrenfold::testing::loaders;
using installation::model::Installation;
using installation::model::LoaderType;
using wrenfold::testing::read_file;
using wrenfold::testing::write_file;
using wrenfold::testing::http::Reply;

// The java process whose command line holds `marker`: its program as
// started and its executable with links resolved; empty when none runs.
std::pair<std::string, fs::path> java_with(const std::string& marker) {
    // On Linux a process directory in /proc has an all-digit name, so entries such as "self" or
    // "cpuinfo" are skipped. The scan returns the first match it meets.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The arguments in cmdline are separated by NUL bytes, and std::string keeps them, so the
        // search finds the marker inside a longer argument such as "wait-file:<path>".
        std::string cmdline = read_file(entry.path() / "cmdline");
        if (cmdline.find(marker) == std::string::npos) continue;
        std::error_code ec;
        // The error_code overload matters because a process can end between the listing and this
        // read. Such an entry is then skipped and no exception is thrown.
        const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
        // The check uses the resolved executable, so another program that merely carries the same
        // path in its arguments is not taken for the game.
        if (ec || exe.filename() != "java") continue;
        // The first NUL ends the program name as it was started. Together with `exe` this gives
        // both ends of a link: the path used and the binary behind it.
        return {cmdline.substr(0, cmdline.find('\0')), exe};
    }
    return {};
}

// Fixture for one loader per parameter value: false is Fabric, true is Quilt. SetUp prepares the
// served files and a profile whose game blocks until the file `go` appears; start() uses that
// block to observe the running process before letting it finish. A test must register an
// installation and fill `installation_id` before it calls start().
class HeadlessLoaderLaunch : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        // Set first, because id(), the served profile and its request path all depend on it.
        quilt = GetParam();
        fs::create_directories(launch);
        // The runtime under `launch` resolves to the shared Java 17, which is why the first-start
        // test can expect a program path under `launch` and an executable under java17_home().
        loaders::link_java17(launch, "java-runtime-gamma");
        // The catalogue the launcher fetches at start: the one served version.
        services.server.route(
            "/mc/game/version_manifest_v2.json",
            Reply::json(fmt::format(R"({{"latest":{{"release":"1.20.1","snapshot":"1.20.1"}},"versions":[)"
                                    R"({{"id":"1.20.1","type":"release","url":"{}",)"
                                    R"("releaseTime":"2023-06-12T13:25:51+00:00"}}]}})",
                                    services.server.url("/mojang/1.20.1.json"))));
        services.serve_maven_jar("net/fabricmc/fabric-loader/0.15.7/fabric-loader-0.15.7.jar");
        services.serve_maven_jar("net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar");
        // The loader's main class runs until the test lets it go.
        profile = fmt::format(
            R"({{"id":"{}","inheritsFrom":"1.20.1","type":"release","mainClass":"ScriptedGame",)"
            R"("arguments":{{"game":["out:Setting user: Player","wait-file:{}","exit:0"],"jvm":[]}},)"
            R"("libraries":[{{"name":"net.fabricmc:fabric-loader:0.15.7"}},{{"name":"net.fabricmc:intermediary:1.20.1"}}]}})",
            id(), go.string());
        // Served at the path that profile_requests() counts, so each fetch of the loader profile
        // is visible to the tests.
        services.serve_profile(quilt, "0.15.7", profile);

        // The listed services share one server and differ at most by a path prefix. The Quilt
        // profile also names net.fabricmc libraries, so both parameter values expect their jars
        // under /fabric-maven.
        const std::string origin = services.server.origin();
        services_json = wrenfold::testing::services_file(
            home.path(), {{"mojang_meta", origin},
                          {"mojang_resources", origin},
                          {"mojang_libraries", origin},
                          {"fabric_meta", origin + std::string(loaders::kFabricMeta)},
                          {"quilt_meta", origin + std::string(loaders::kQuiltMeta)},
                          {"fabric_maven", origin + std::string(loaders::kFabricMaven)}});
    }

    // Gives, for example, "1.20.1-quilt-0.15.7". It is the folder name, the file stem and the id
    // in the served profile, so the three have to stay equal.
    std::string id() const { return std::string("1.20.1") + (quilt ? "-quilt-" : "-fabric-") + "0.15.7"; }
    // For Fabric this is versions/1.20.1-fabric-0.15.7/1.20.1-fabric-0.15.7.json.
    fs::path merged() const { return launch / "versions" / id() / (id() + ".json"); }
    // Sits beside the merged document, for example 1.20.1-fabric-0.15.7-fabric-loader.tmp.json.
    // The tests expect it to be gone once a start has succeeded.
    fs::path temp() const {
        return launch / "versions" / id() / (id() + (quilt ? "-quilt-loader.tmp.json" : "-fabric-loader.tmp.json"));
    }
    // The count runs over the whole life of the server, so expectations in a test grow from start
    // to start and are not per start.
    std::size_t profile_requests() const {
        return services.server.requests(services.profile_path(quilt, "0.15.7")).size();
    }

    std::string installation_json() const {
        auto record = Installation::make("Loader", "1.20.1");
        record.modloader =
            installation::model::Modloader{quilt ? LoaderType::Quilt : LoaderType::Fabric, std::string("0.15.7")};
        // Has to be the directory SetUp linked the Java runtime into, as the expected program path
        // is built from it.
        record.launch_directory = launch.string();
        record.game_directory = (home / "game").string();
        // The text is spliced unquoted into the add_installation command, as a JSON object and not
        // as a string.
        return json::to_text(record);
    }

    // One start of the installation in `session`, invocation `n`, through
    // to the game's end; the game's Java program and executable.
    std::pair<std::string, fs::path> start(wrenfold::testing::HeadlessSession& session, int n) {
        std::error_code ec;
        // The previous start left this file behind. If it stayed, the new game would pass its wait
        // at once and could exit before java_with() saw it.
        fs::remove(go, ec);
        session.send(fmt::format(R"({{"id":{},"cmd":"start_minecraft","args":{{"installation":"{}"}}}})", n,
                                 installation_id));
        EXPECT_TRUE(session.wait_for_answer(n));
        std::pair<std::string, fs::path> java;
        // If no process shows up in time, `java` stays an empty pair and the caller's comparisons
        // report it; start() itself does not fail at that point.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (java.first.empty() && std::chrono::steady_clock::now() < deadline) {
            // The profile passes the path of `go` as a game argument, and that path lies in this
            // test's own directory, so it singles out this game among other Java processes.
            java = java_with(go.string());
            if (java.first.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Releases the game, which then exits with code 0. This must follow the search above,
        // since the process is only sure to exist while it waits.
        write_file(go, "x");
        // The game has ended when its played time is counted.
        const auto count = ++starts;
        // Events of earlier starts remain in stdout.txt, so the total is compared with the number
        // of starts: the third start waits until three played-time events have been seen.
        const auto ended = [&] {
            std::size_t seen = 0;
            for (const auto& l : wrenfold::testing::headless_detail::read_lines(home / "stdout.txt"))
                if (const auto* e = l.find("event"); e && e->is_string() && e->as_string() == "profile:played_time")
                    ++seen;
            return seen >= count;
        };
        // The limit extends the earlier deadline instead of restarting the clock. A game found
        // after 5 seconds leaves 235 seconds here.
        while (!ended() && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(120))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(ended()) << "start " << n;
        return java;
    }
    // The game errors the launcher announced so far.
    static std::vector<std::string> game_errors(const wrenfold::testing::HeadlessRun& run) {
        // Payloads are kept as JSON text so that a failed expectation can print them as they came.
        std::vector<std::string> out;
        for (const auto& l : run.lines)
            if (const auto* e = l.find("event"); e && e->is_string() && e->as_string() == "game:error")
                out.push_back(json::to_text(*l.find("payload")));
        return out;
    }

    loaders::LoaderServices services{read_file(wrenfold::testing::fake_game::jar())};
    // Must stay above `launch` and `go`: members are initialised in declaration order, and both
    // build their paths from it.
    wrenfold::testing::TempDir home{"headless-loader"};
    fs::path launch = home / "launch";
    fs::path go = home / "go";
    fs::path services_json;
    std::string profile;
    // Assigned by the launcher and read from its answer to add_installation; start() sends it
    // back.
    std::string installation_id;
    // Number of starts so far, which is also the number of played-time events start() waits for.
    std::size_t starts = 0;
    bool quilt = false;
};

// One session runs four starts, numbered 3 to 6 because commands 1 and 2 add the account and the
// installation. The expected profile request counts are 1, 1, 2 and 3: an intact document costs no
// request, and each damage costs one.
TEST_P(HeadlessLoaderLaunch, FirstStartInstallsLaterStartsOnlyCheckAndDamagedFilesHeal) {
    wrenfold::testing::HeadlessSession session(home.path(), {"--wait-started", "--services", services_json.string()});
    session.send(R"({"id":1,"cmd":"add_free_account","args":{"name":"Player"}})");
    ASSERT_TRUE(session.wait_for_answer(1));
    session.send(R"({"id":2,"cmd":"add_installation","args":{"installation":)" + installation_json() + "}}");
    ASSERT_TRUE(session.wait_for_answer(2));
    // Output lines mix events and answers, so only a line whose numeric id is 2 and whose "ok"
    // object carries an id supplies the installation's identifier.
    for (const auto& l : wrenfold::testing::headless_detail::read_lines(home / "stdout.txt"))
        if (const auto* n = l.find("id"); n && n->is_number() && n->number_text() == "2")
            if (const auto* ok = l.find("ok"); ok && ok->find("id")) installation_id = ok->find("id")->as_string();
    // Stops here because each start below sends this identifier.
    ASSERT_FALSE(installation_id.empty());

    // The first start: the profile once, the loader's and the game's files, the merged document.
    const auto [program, exe] = start(session, 3);
    EXPECT_EQ(profile_requests(), 1u);
    EXPECT_EQ(program, util::runtime_bin(launch, "java-runtime-gamma", false).string());
    EXPECT_EQ(exe, fs::canonical(loaders::java17_home() / "bin/java"));
    for (const char* path : {"/fabric-maven/net/fabricmc/fabric-loader/0.15.7/fabric-loader-0.15.7.jar",
                             "/fabric-maven/net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar",
                             "/mojang/client.jar", "/mojang/1.20.1.json", "/mojang/brigadier.jar"})
        EXPECT_EQ(services.server.requests(path).size(), 1u) << path;
    // The Maven name net.fabricmc:fabric-loader:0.15.7 becomes this path: dots in the group turn
    // into directories, followed by artifact, version and file name.
    EXPECT_EQ(read_file(launch / "libraries/net/fabricmc/fabric-loader/0.15.7/fabric-loader-0.15.7.jar"),
              services.game_jar);
    EXPECT_EQ(read_file(launch / "versions/1.20.1/1.20.1.jar"), services.game_jar);
    EXPECT_FALSE(fs::exists(temp()));
    // Kept as the reference for all later starts, which must reproduce the document byte for byte.
    const std::string first = read_file(merged());
    // The merged document takes its main class from the loader profile but keeps the id of the
    // game version, although its folder and file are named after id().
    const auto doc = model::minecraft_version_manifest::parse_manifest(first);
    EXPECT_EQ(doc.id, "1.20.1");
    EXPECT_EQ(doc.main_class, "ScriptedGame");

    // A second start asks for nothing and leaves the document as it was.
    start(session, 4);
    EXPECT_EQ(profile_requests(), 1u);
    EXPECT_EQ(read_file(merged()), first);

    // A damaged merged document: the profile is fetched again and the document rewritten.
    write_file(merged(), "{\"id\": ");
    // The text just written is cut-off JSON, so the file exists but cannot be parsed. Existence
    // alone must not count as installed.
    start(session, 5);
    EXPECT_EQ(profile_requests(), 2u);
    EXPECT_EQ(read_file(merged()), first);

    // A damaged profile temp file beside a missing document heals the same way.
    fs::remove(merged());
    write_file(temp(), "not json");
    // Here the merged document is absent and the leftover temp file is unreadable, so neither can
    // be used and the third profile request is needed.
    start(session, 6);
    EXPECT_EQ(profile_requests(), 3u);
    EXPECT_EQ(read_file(merged()), first);
    EXPECT_FALSE(fs::exists(temp()));

    const auto run = session.finish();
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_TRUE(game_errors(run).empty()) << fmt::format("{}", fmt::join(game_errors(run), "\n"));
    // Covers the four start commands; their numbers have to match those passed to start() above.
    for (int n = 3; n <= 6; ++n) EXPECT_EQ(wrenfold::testing::error_of(run.answer(n)), "(no error)") << n;
}

// A first start over a player's link with a one-second time-out: the
// catalogue, the loader, the game's files, its Java runtime and an asset
// index that takes several time-outs to arrive (never silent for one) all
// come, and the game starts.
TEST_P(HeadlessLoaderLaunch, AFirstStartOverASlowLinkGetsEveryFile) {
    // Written before the session opens, so that the one-second time-out already applies to the
    // launcher's first requests.
    write_file(home / "data" / ".wrenfold" / "common.json", R"({"network_settings":{"request_timeout":1}})");
    const std::string object = "{\"pack\":{}}";
    // Hash and size are computed from the same text, so the index describes its object
    // consistently.
    const std::string h = digest::hash_hex(digest::Algorithm::Sha1, object);
    const std::string index =
        fmt::format(R"({{"objects":{{"pack.mcmeta":{{"hash":"{}","size":{}}}}}}})", h, object.size());
    // The index is 89 bytes long, so the piece size is 89 / 8 + 1 = 12 and eight pieces are sent.
    // At 400 ms apart they take about three seconds, well over the time-out, while each gap stays
    // below it.
    services.server.route("/mojang/indexes/5.json", Reply::text(index).slowly(index.size() / 8 + 1, std::chrono::milliseconds(400)));
    // The shifts give 256 KiB per second for one connection and 512 KiB in total, so two busy
    // connections already fill the link. The first-byte delay stays far below the time-out even
    // with jitter.
    const wrenfold::testing::http::ShapedLink link({.first_byte = std::chrono::milliseconds(150),
                                                    .connection_bytes_per_second = 256 << 10,
                                                    .total_bytes_per_second = 512 << 10,
                                                    .jitter = std::chrono::milliseconds(30)});
    // Declared after the link, so it is destroyed first and the link outlasts the launcher.
    wrenfold::testing::HeadlessSession session(home.path(), {"--wait-started", "--services", services_json.string()});
    session.send(R"({"id":1,"cmd":"add_free_account","args":{"name":"Player"}})");
    ASSERT_TRUE(session.wait_for_answer(1));
    session.send(R"({"id":2,"cmd":"add_installation","args":{"installation":)" + installation_json() + "}}");
    ASSERT_TRUE(session.wait_for_answer(2));
    for (const auto& l : wrenfold::testing::headless_detail::read_lines(home / "stdout.txt"))
        if (const auto* n = l.find("id"); n && n->is_number() && n->number_text() == "2")
            if (const auto* ok = l.find("ok"); ok && ok->find("id")) installation_id = ok->find("id")->as_string();
    ASSERT_FALSE(installation_id.empty());

    const auto [program, exe] = start(session, 3);
    EXPECT_EQ(exe, fs::canonical(loaders::java17_home() / "bin/java"));
    // Comparing the whole text shows that the slow reply was neither cut short nor stored in part.
    EXPECT_EQ(read_file(launch / "assets" / "indexes" / "5.json"), index);
    EXPECT_EQ(read_file(launch / "versions/1.20.1/1.20.1.jar"), services.game_jar);
    // Confirms that the traffic really passed through the shaped link; otherwise the test could
    // succeed at full speed.
    EXPECT_GT(link.answers(), 5u);
    const auto run = session.finish();
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    // googletest evaluates the streamed message only when the expectation fails, so the log files
    // are searched just in that case.
    EXPECT_TRUE(game_errors(run).empty()) << fmt::format("{}", fmt::join(game_errors(run), "\n")) << [&] {
        std::string out;
        for (const auto& e : fs::recursive_directory_iterator(home.path()))
            if (e.is_regular_file() && e.path().string().find("/logs/") != std::string::npos) {
                // Keeps lines with "ersion", which matches both "Version" and "version", or with
                // lower-case "fail", to hold the message short.
                std::istringstream in(read_file(e.path()));
                for (std::string line; std::getline(in, line);)
                    if (line.find("ersion") != std::string::npos || line.find("fail") != std::string::npos) out += line + "\n";
            }
        return out;
    }();
    EXPECT_EQ(wrenfold::testing::error_of(run.answer(3)), "(no error)");
}

// The name generator turns the bool into a readable suffix, so a failing case shows its loader
// instead of 0 or 1.
INSTANTIATE_TEST_SUITE_P(FabricAndQuilt, HeadlessLoaderLaunch, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Quilt" : "Fabric"; });

}  // namespace
}  // namespace wrenfold::game
