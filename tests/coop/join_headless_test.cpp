#include "test_paths.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "installation/registry.hpp"
#include "platform/json/codec.hpp"
#include "support/coop/coop_fake.hpp"
#include "support/headless.hpp"
#include "support/headless_json.hpp"
#include "support/http/shaped_link.hpp"
#include "support/modrinth/fake.hpp"
#include "support/social/backend_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::coop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::invocation;
using testing::ok_json;
using testing::HeadlessRun;
using testing::HeadlessSession;
using testing::coop::CoopFake;
using testing::http::Reply;

// The plain runtime: the fixture's "van" installation fits it and "fab" does not.
constexpr const char* kVanilla = R"({"kind":"vanilla","mc_version":"1.21"})";

// A lobby lookup answer for `runtime_json`, relayed at relay.test.
std::string lobby_json(std::string_view id, std::string_view runtime_json, std::string_view status = "waiting") {
    // The runtime goes in unquoted and so has to be valid JSON by itself. Doubled braces are how
    // fmt writes a literal brace.
    return fmt::format(R"({{"session_id":"{}","status":"{}","runtime":{},"host_name":"Host","player_count":1,)"
                       R"("players":[{{"name":"Host","uuid":"11111111-2222-3333-4444-555555555555"}}],)"
                       R"("invite_url":"wrenfold://join/{}","connect":{{"host":"relay.test","port":25565}}}})",
                       id, status, runtime_json, id);
}

std::string join_json(bool joined, std::string_view runtime_json, std::string_view mismatches = "[]",
                      std::string_view reason = "") {
    // The compatible flag repeats joined, so a refusal is also reported as incompatible. The
    // reason field is left out entirely when it is empty.
    return fmt::format(R"({{"joined":{},"status":"waiting","runtime":{},)"
                       R"("compatibility":{{"compatible":{},"mismatches":{},"checked":true}}{}}})",
                       joined, runtime_json, joined, mismatches,
                       reason.empty() ? "" : fmt::format(R"(,"reason":"{}")", reason));
}

std::string error_of(const HeadlessRun& run, int id) { return testing::error_of(run.answer(id)); }

// Index of the first line that is event `name`, or of the answer of `id`.
std::ptrdiff_t line_of_event(const HeadlessRun& run, std::string_view name) {
    for (std::size_t i = 0; i < run.lines.size(); ++i)
        if (const auto* e = run.lines[i].find("event"); e && e->is_string() && e->as_string() == name)
            return static_cast<std::ptrdiff_t>(i);
    return -1;
}
// Compares addresses, since the answer is an element of run.lines itself. Without such an answer
// the result is -1.
std::ptrdiff_t line_of_answer(const HeadlessRun& run, int id) {
    for (std::size_t i = 0; i < run.lines.size(); ++i)
        if (&run.lines[i] == run.answer(id)) return static_cast<std::ptrdiff_t>(i);
    return -1;
}
// The payloads keep the order of the output lines, so back() is the last state the launcher
// announced.
std::vector<Json> events(const HeadlessRun& run, std::string_view name) {
    std::vector<Json> out;
    for (const auto& l : run.lines)
        if (const auto* e = l.find("event"); e && e->is_string() && e->as_string() == name)
            out.push_back(testing::as_json(*l.find("payload")));
    return out;
}

// Everything the launcher logged in its home.
std::string logged(const fs::path& home) {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(home))
        if (e.is_regular_file() && e.path().extension() == ".log") out += testing::read_file(e.path());
    return out;
}

// Gives each test a fresh launcher home with two installations, a signed-in account and a services
// file that points the launcher at the fakes. Nothing is started here: a test may still replace
// files such as common.json before it calls session().
class JoinHeadless : public ::testing::Test {
  protected:
    void SetUp() override {
        installation::InstallationConfiguration registry;
        // The id is set by hand so that tests can name installations and their folders directly.
        // "van" is 1.21 without a loader and "fab" is 1.20.1 with Fabric 0.15.7; the lobbies below
        // are built to fit one or the other.
        auto add = [&](const char* id, const char* version, std::optional<installation::model::LoaderType> loader) {
            auto i = installation::Installation::make(id, version);
            i.id = id;
            if (loader) i.modloader = installation::model::Modloader{*loader, "0.15.7"};
            registry.installations.push_back(i);
        };
        add("van", "1.21", std::nullopt);
        add("fab", "1.20.1", installation::model::LoaderType::Fabric);
        testing::write_file(launcher / "installations.json", json_text(registry));
        testing::write_file(launcher / "common.json", R"({"link_resources":false,"parallel_downloads":2})");
        // The token is a recognisable text, so a test can search the log files for it.
        testing::social::seed_backend_account("FAKETOKEN-coop-join", launcher / "profiles.json");
        services = testing::services_file(home, {{"backend", coop.origin()},
                                                 {"modrinth_api", modrinth.server().origin()},
                                                 {"modrinth_cdn", cdn.server().origin()}});
    }
    static std::string json_text(const installation::InstallationConfiguration& c) { return wrenfold::json::to_text(c); }

    HeadlessSession session() { return HeadlessSession(home, {"--services", services.string(), "--wait-started"}); }

    // The server list of a game directory as the independent NBT reader sees it: (name, ip) pairs.
    std::vector<std::pair<std::string, std::string>> server_list(const fs::path& game) {
        // Reads the file with a separate Node program, so that an error in the launcher's own NBT
        // code cannot hide itself. It needs node on the path and the npm packages installed.
        const fs::path peer = fs::path(::wrenfold::testing::test_dir()) / "support" / "node";
        EXPECT_TRUE(fs::exists(peer / "node_modules" / "prismarine-nbt")) << "run npm ci in tests/support/node";
        const fs::path out = tmp / "servers.json";
        // The paths stand in single quotes for the shell, so none of them may contain one.
        const std::string cmd = fmt::format("node '{}' read '{}' > '{}'", (peer / "servers_dat.js").string(),
                                            (game / "servers.dat").string(), out.string());
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::vector<std::pair<std::string, std::string>> list;
        const auto typed = Json::parse(testing::read_file(out));
        // The reader keeps NBT types, so each value sits in an object with its type. A list has
        // one such wrapper more, hence the doubled "value" before the entries.
        for (const auto& e : typed["value"]["servers"]["value"]["value"])
            list.emplace_back(e["name"]["value"].get<std::string>(), e["ip"]["value"].get<std::string>());
        return list;
    }

    // The order of these fields matters: each path is built from the one above it, and members are
    // initialised in the order they are declared. As they are destroyed in reverse, the servers go
    // before the folder is removed.
    testing::TempDir tmp{"coop-join"};
    fs::path home = tmp / "home";
    fs::path launcher = home / "data" / ".wrenfold";
    fs::path installs = launcher / "installations";
    fs::path services;
    CoopFake coop;
    testing::modrinth::ModrinthFake modrinth;
    testing::modrinth::CdnServer cdn;
};

TEST_F(JoinHeadless, ACodeIsNormalisedAndBadCodesSendNothing) {
    coop.route("/lobbies/abcde12345", Reply::json(lobby_json("abcde12345", kVanilla)));
    coop.route("/lobbies/abcde12345/join", Reply::json(join_json(true, kVanilla)));

    auto s = session();
    // Both queries are sent before any lobby is joined; their answers are empty results and not
    // errors.
    s.send(invocation(1, "get_lobby_installation_options", Json::object()));
    s.send(invocation(2, "get_lobby_candidates", Json::object()));
    // The first two codes break the length limits with 9 and 65 characters. The other two have 11
    // characters, which is allowed, so only the hyphen and the underscore can be at fault.
    for (int id = 3; const auto& code : std::vector<std::string>{"abcd12345", std::string(65, 'a'), "abcde-12345", "abcde_12345"})
        s.send(invocation(id++, "join_lobby", {{"sessionId", code}}));
    ASSERT_TRUE(s.wait_for_answer(6));
    // The spaces and the capitals must be gone before the lookup, since only the lower-case route
    // is set up.
    s.send(invocation(7, "join_lobby", {{"sessionId", " ABCDE12345 "}}));
    ASSERT_TRUE(s.wait_for_answer(7));
    s.send(invocation(8, "get_lobby_installation_options", Json::object()));
    s.send(invocation(9, "get_lobby_candidates", Json::object()));
    s.send(invocation(10, "prepare_lobby_installation", {{"installationId", "nope"}}));
    s.send(invocation(11, "prepare_lobby_installation", {{"installationId", "fab"}}));
    ASSERT_TRUE(s.wait_for_answer(11));
    // A null createNew counts as not given, so the installation id decides.
    s.send(invocation(12, "prepare_lobby_installation", {{"installationId", "van"}, {"createNew", nullptr}}));
    ASSERT_TRUE(s.wait_for_answer(12));
    s.send(invocation(13, "get_lobby_state", Json::object()));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    EXPECT_EQ(ok_json(run, 1), Json::parse(R"({"options":[],"fallback_name":"","fallback_downloads":false})"));
    EXPECT_EQ(ok_json(run, 2), Json::array());
    for (int id = 3; id <= 6; ++id) EXPECT_EQ(error_of(run, id), "lobby.error.notFound") << id;

    const Json joined = ok_json(run, 7);
    EXPECT_EQ(joined["role"], "player") << joined.dump();
    EXPECT_EQ(joined["session_id"], "abcde12345");
    EXPECT_EQ(joined["server_address"], "relay.test");
    EXPECT_EQ(joined["host_name"], "Host");
    EXPECT_EQ(joined["installation_id"], "van") << "the fitting installation is chosen at once";
    // Joining alone opens no tunnel.
    EXPECT_EQ(joined["tunnel"], Json::parse(R"({"state":"disconnected"})"));
    // Only the normalised code reached the service: one lookup, one registration (and the leave at exit).
    const std::string base(testing::coop::kBase);
    // Requests outside the co-op base path are ignored. The others must name exactly this code or
    // something below it; the slash in the prefix keeps a longer code from passing.
    for (const auto& r : coop.requests())
        if (r.path.starts_with(base)) {
            EXPECT_TRUE(r.path == base + "/lobbies/abcde12345" || r.path.starts_with(base + "/lobbies/abcde12345/"))
                << r.path;
        }
    EXPECT_EQ(coop.requests("/lobbies/abcde12345").size(), 1u);
    const auto registered = coop.requests("/lobbies/abcde12345/join");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(Json::parse(registered[0].body)["client"]["mc_version"], "1.21");
    EXPECT_TRUE(events(run, "lobby:join_warnings").empty());

    // "fab" is absent because of its version and loader. The fallback name is the one a new
    // installation for this lobby would get, and a vanilla runtime gives it nothing to download.
    EXPECT_EQ(ok_json(run, 8),
              Json::parse(R"({"options":[{"installation_id":"van","missing":0}],"fallback_name":"Co-op 1.21",)"
                          R"("fallback_downloads":false})"));
    ASSERT_EQ(ok_json(run, 9).size(), 1u);
    EXPECT_EQ(ok_json(run, 9)[0]["id"], "van");
    // An id that does not exist and one that exists but cannot fit give different errors: "nope"
    // is unknown, while "fab" has the wrong version and a loader.
    EXPECT_EQ(error_of(run, 10), "lobby.error.installationNotFound");
    EXPECT_EQ(error_of(run, 11), "lobby.error.incompatible");
    EXPECT_EQ(ok_json(run, 12)["id"], "van");
    // The entry has the host alone, although the lobby also names port 25565; that is Minecraft's
    // default port, which an address may leave out.
    EXPECT_EQ(server_list(installs / "van"),
              (std::vector<std::pair<std::string, std::string>>{{"Wrenfold: Co-op 1.21", "relay.test"}}));
    EXPECT_EQ(ok_json(run, 13)["installation_id"], "van");
}

// Three ways for a join to go wrong, run one after the other in a single session. A closed lobby
// and a refused registration end in an error, while a service that merely fails does not keep the
// player out.
TEST_F(JoinHeadless, ClosedRejectedAndUnregisteredJoins) {
    coop.route("/lobbies/closed0001", Reply::json(lobby_json("closed0001", kVanilla, "closed")));
    coop.route("/lobbies/refused001", Reply::json(lobby_json("refused001", kVanilla)));
    coop.route("/lobbies/refused001/join",
               Reply::json(join_json(false, kVanilla,
                                     R"([{"field":"mc_version","expected":"1.21","actual":"1.20","enforcement":"block"}])")));
    coop.route("/lobbies/failing001", Reply::json(lobby_json("failing001", kVanilla)));
    // Two failing replies for two attempts: the launcher tries the registration a second time
    // before it goes on without it.
    coop.route("/lobbies/failing001/join", {Reply::status(500), Reply::status(500)});

    auto s = session();
    s.send(invocation(1, "join_lobby", {{"sessionId", "closed0001"}}));
    ASSERT_TRUE(s.wait_for_answer(1));
    s.send(invocation(2, "join_lobby", {{"sessionId", "refused001"}}));
    ASSERT_TRUE(s.wait_for_answer(2));
    s.send(invocation(3, "join_lobby", {{"sessionId", "failing001"}}));
    ASSERT_TRUE(s.wait_for_answer(3));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    EXPECT_EQ(error_of(run, 1), "lobby.error.closed");
    // The lookup already says closed, so no registration may be sent.
    EXPECT_TRUE(coop.requests("/lobbies/closed0001/join").empty());

    // The answer has no reason text here, so the cause lies in the blocking mc_version mismatch
    // alone.
    EXPECT_EQ(error_of(run, 2), "lobby.error.mcVersionMismatch");
    const auto rejected = events(run, "lobby:join_rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0]["mismatches"][0]["field"], "mc_version");
    // The event with the details has to come out before the error answer. The size check above
    // ensures that the event's index is not -1, which would pass this comparison without meaning
    // anything.
    EXPECT_LT(line_of_event(run, "lobby:join_rejected"), line_of_answer(run, 2));

    // Two failed registrations: logged, and the player is in the lobby all the same.
    EXPECT_EQ(coop.requests("/lobbies/failing001/join").size(), 2u);
    EXPECT_EQ(ok_json(run, 3)["session_id"], "failing001");
    EXPECT_TRUE(events(run, "lobby:join_warnings").empty());
    const auto states = events(run, "lobby:state");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back()["session_id"], "failing001");
    // The failure must leave a trace in the log, and that trace must not carry the account's
    // token.
    EXPECT_NE(logged(home).find("coop: join registration failed (continuing): "), std::string::npos);
    EXPECT_EQ(logged(home).find("FAKETOKEN-coop-join"), std::string::npos);
}

// Follows one installation through two lobbies. "fab" is filled for the first, falls short for the
// second, and is then left alone while a new installation takes the second lobby's mods.
TEST_F(JoinHeadless, ALoaderLobbyCountsMissingModsAndANewInstallationGetsThem) {
    // The first letter of each version is its project, so b0 and b1 are two versions of one mod.
    // The file name joins both: version b1 of project b is b-b1.jar.
    for (const char* v : {"a1", "b0", "b1", "c1"}) {
        const std::string project(1, v[0]);
        modrinth.version({.id = v, .project_id = project, .version_number = v,
                          .files = {cdn.file(fmt::format("{}-{}.jar", project, v), fmt::format("jar {}", v))}});
    }
    auto loader_runtime = [](std::string_view mods) {
        return fmt::format(R"({{"kind":"loader","mc_version":"1.20.1","loader":{{"type":"fabric","version":"0.15.7"}},)"
                           R"("mods":{}}})",
                           mods);
    };
    auto mod = [](char project, std::string_view version) {
        return fmt::format(R"({{"source":"modrinth","project_id":"{}","version_id":"{}","name":"Mod {}","kind":"mod"}})",
                           project, version, project);
    };
    // The first lobby puts a1 and b0 into "fab"; the second wants a1, b1 and c1.
    const std::string first = loader_runtime(fmt::format("[{},{}]", mod('a', "a1"), mod('b', "b0")));
    const std::string second = loader_runtime(fmt::format("[{},{},{}]", mod('a', "a1"), mod('b', "b1"), mod('c', "c1")));
    coop.route("/lobbies/loaderone1", Reply::json(lobby_json("loaderone1", first)));
    coop.route("/lobbies/loaderone1/join", Reply::json(join_json(true, first)));
    coop.route("/lobbies/loaderone1/leave", Reply::status(204));
    coop.route("/lobbies/loadertwo2", Reply::json(lobby_json("loadertwo2", second)));
    coop.route("/lobbies/loadertwo2/join", Reply::json(join_json(true, second)));

    auto s = session();
    s.send(invocation(1, "join_lobby", {{"sessionId", "loaderone1"}}));
    ASSERT_TRUE(s.wait_for_answer(1));
    // This fills "fab" with a1 and b0. The counts for the second lobby rest on it, so the test
    // waits for the end before it leaves.
    s.send(invocation(2, "prepare_lobby_installation", {{"installationId", "fab"}}));
    ASSERT_TRUE(s.wait_for_answer(2));
    s.send(invocation(3, "leave_lobby", Json::object()));
    ASSERT_TRUE(s.wait_for_answer(3));
    s.send(invocation(4, "join_lobby", {{"sessionId", "loadertwo2"}}));
    ASSERT_TRUE(s.wait_for_answer(4));
    // Commands run side by side: the reads end before the new installation comes.
    s.send(invocation(5, "get_lobby_installation_options", Json::object()));
    s.send(invocation(6, "get_lobby_candidates", Json::object()));
    ASSERT_TRUE(s.wait_for_answer(5));
    ASSERT_TRUE(s.wait_for_answer(6));
    // Passing the id of an existing installation along with createNew shows which of the two
    // decides.
    s.send(invocation(7, "prepare_lobby_installation", {{"installationId", "fab"}, {"createNew", true}}));
    ASSERT_TRUE(s.wait_for_answer(7));
    s.send(invocation(8, "get_lobby_candidates", Json::object()));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    // "fab" has the right version and loader, but neither mod yet, so the join picks no
    // installation.
    EXPECT_EQ(ok_json(run, 1)["installation_id"], nullptr) << "nothing fits yet";
    EXPECT_EQ(ok_json(run, 2)["id"], "fab");
    EXPECT_TRUE(fs::exists(installs / "fab" / "mods" / "a-a1.jar"));
    EXPECT_TRUE(fs::exists(installs / "fab" / "mods" / "b-b0.jar"));
    EXPECT_EQ(server_list(installs / "fab"),
              (std::vector<std::pair<std::string, std::string>>{{"Wrenfold: Co-op 1.20.1", "relay.test"}}));

    // "fab" holds a1 and b0, and the lobby wants a1, b1 and c1. Version b0 does not stand in for
    // b1, so two are missing. "van" is no option, as it is 1.21 without a loader.
    EXPECT_EQ(ok_json(run, 5), Json::parse(R"({"options":[{"installation_id":"fab","missing":2}],)"
                                           R"("fallback_name":"Co-op 1.20.1 Fabric","fallback_downloads":false})"));
    // Candidates are stricter than options: an installation that still lacks mods is an option
    // with a count, but no candidate.
    EXPECT_EQ(ok_json(run, 6), Json::array());

    // "createNew" wins over the id: a new installation with the three mods.
    const Json created = ok_json(run, 7);
    ASSERT_TRUE(created.is_object()) << created.dump();
    const std::string id = created["id"];
    EXPECT_NE(id, "fab");
    EXPECT_EQ(created["version"], "1.20.1");
    EXPECT_EQ(created["modloader"]["type"], "Fabric");
    for (const char* file : {"a-a1.jar", "b-b1.jar", "c-c1.jar"})
        EXPECT_TRUE(fs::exists(installs / id / "mods" / file)) << file;
    EXPECT_EQ(server_list(installs / id),
              (std::vector<std::pair<std::string, std::string>>{{"Wrenfold: Co-op 1.20.1", "relay.test"}}));
    // Only the new installation has all three mods, so it is the single candidate, and "fab" stays
    // out.
    ASSERT_EQ(ok_json(run, 8).size(), 1u);
    EXPECT_EQ(ok_json(run, 8)[0]["id"], id);
    const auto states = events(run, "lobby:state");
    ASSERT_FALSE(states.empty());
    // Preparing also attaches the installation to the lobby, which the last announced state shows.
    EXPECT_EQ(states.back()["installation_id"], id);
}

// A guest's mod sync over a player's link with a one-second time-out: the
// lobby, its mods' metadata and a dozen jars take several time-outs in all.
TEST_F(JoinHeadless, AGuestsModsComeOverASlowLink) {
    // Replaces the fixture's common.json, and has to do so before the session starts and reads it.
    testing::write_file(launcher / "common.json",
                        R"({"link_resources":false,"parallel_downloads":2,"network_settings":{"request_timeout":1}})");
    // With 250 ms to the first byte and two downloads at a time, twelve jars need six rounds,
    // about 1.5 s, before their bytes even count. That is longer than the one-second time-out, so
    // the time-out must not be applied to the sync as a whole.
    const testing::http::ShapedLink link({.first_byte = std::chrono::milliseconds(250),
                                          .connection_bytes_per_second = 96 << 10,
                                          .total_bytes_per_second = 160 << 10,
                                          .jitter = std::chrono::milliseconds(30)});
    std::string mods;
    // Each jar has its own length and letter: m00.jar is 5000 times 'a' and m11.jar is 5011 times
    // 'l'. A file that was cut short or swapped with another cannot match below.
    for (int i = 0; i < 12; ++i) {
        const std::string project = fmt::format("m{:02}", i);
        modrinth.version({.id = project + "v", .project_id = project, .version_number = "1",
                          .files = {cdn.file(project + ".jar", std::string(5000 + i, static_cast<char>('a' + i)))}});
        // The comma goes in front of each entry but the first, so the joined text is a valid JSON
        // list.
        mods += fmt::format(R"({}{{"source":"modrinth","project_id":"{}","version_id":"{}v","name":"Mod {}","kind":"mod"}})",
                            i ? "," : "", project, project, i);
    }
    const std::string runtime = fmt::format(
        R"({{"kind":"loader","mc_version":"1.20.1","loader":{{"type":"fabric","version":"0.15.7"}},"mods":[{}]}})", mods);
    coop.route("/lobbies/slowlobby1", Reply::json(lobby_json("slowlobby1", runtime)));
    coop.route("/lobbies/slowlobby1/join", Reply::json(join_json(true, runtime)));
    auto s = session();
    s.send(invocation(1, "join_lobby", {{"sessionId", "slowlobby1"}}));
    ASSERT_TRUE(s.wait_for_answer(1));
    s.send(invocation(2, "prepare_lobby_installation", {{"installationId", "fab"}}));
    // The prepare is still running when finish() is called. The checks below need its answer, so
    // the session must let the command end and not break it off.
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(ok_json(run, 2)["id"], "fab") << ok_json(run, 2).dump();
    for (int i = 0; i < 12; ++i) {
        const std::string jar = fmt::format("m{:02}.jar", i);
        EXPECT_EQ(testing::read_file(installs / "fab" / "mods" / jar), std::string(5000 + i, static_cast<char>('a' + i)))
            << jar;
    }
}

// The prepare for the first lobby is still downloading when the player moves to the second. Its
// result has to be kept on disk but must not change the state of a lobby it was not started for.
TEST_F(JoinHeadless, APrepareThatOutlivesItsLobbyAttachesNothing) {
    using namespace std::chrono_literals;
    // The time-out lies well above the 15 seconds of the held download, so the prepare ends by
    // succeeding and not by timing out.
    testing::write_file(launcher / "common.json",
                        R"({"link_resources":false,"parallel_downloads":2,"network_settings":{"request_timeout":120}})");
    // The mod download hangs long enough for the player to switch lobbies.
    modrinth.version({.id = "s1", .project_id = "slow", .version_number = "s1",
                      .files = {cdn.file("slow.jar", "slow", {Reply::text("slow").after(15s)})}});
    // This runtime gives the loader without a version, and "fab" with its 0.15.7 is still accepted
    // for it.
    const std::string loader =
        R"({"kind":"loader","mc_version":"1.20.1","loader":{"type":"fabric"},)"
        R"("mods":[{"source":"modrinth","project_id":"slow","version_id":"s1","name":"Slow"}]})";
    coop.route("/lobbies/firstlobby", Reply::json(lobby_json("firstlobby", loader)));
    coop.route("/lobbies/firstlobby/join", Reply::json(join_json(true, loader)));
    coop.route("/lobbies/firstlobby/leave", Reply::status(204));
    coop.route("/lobbies/otherlobby", Reply::json(lobby_json("otherlobby", kVanilla)));
    coop.route("/lobbies/otherlobby/join", Reply::json(join_json(true, kVanilla)));

    auto s = session();
    s.send(invocation(1, "join_lobby", {{"sessionId", "firstlobby"}}));
    ASSERT_TRUE(s.wait_for_answer(1));
    s.send(invocation(2, "prepare_lobby_installation", {{"installationId", "fab"}}));
    // Waiting for the first lobby:mods event makes sure that the prepare is under way. Leaving
    // earlier could end the lobby before the command has taken it up, and the overlap would not be
    // tested.
    ASSERT_TRUE(s.wait_for([](const wrenfold::json::Value& l) {
        const auto* e = l.find("event");
        return e && e->is_string() && e->as_string() == "lobby:mods";
    }));
    s.send(invocation(3, "leave_lobby", Json::object()));
    ASSERT_TRUE(s.wait_for_answer(3));
    s.send(invocation(4, "join_lobby", {{"sessionId", "otherlobby"}}));
    ASSERT_TRUE(s.wait_for_answer(4));
    // Answer 2 is awaited after answer 4 on purpose. The state is asked for only when the old
    // prepare has ended, because only then could it have overwritten the new lobby's installation.
    ASSERT_TRUE(s.wait_for_answer(2));
    s.send(invocation(5, "get_lobby_state", Json::object()));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    // The late prepare still answers with its installation as a success, although its lobby is
    // gone.
    ASSERT_TRUE(ok_json(run, 2).is_object()) << ok_json(run, 2).dump();
    EXPECT_EQ(ok_json(run, 2)["id"], "fab");
    ASSERT_TRUE(ok_json(run, 5).is_object()) << ok_json(run, 5).dump();
    // The new lobby keeps the installation it was joined with ("van" fits it); no state names "fab".
    EXPECT_EQ(ok_json(run, 5)["session_id"], "otherlobby");
    EXPECT_EQ(ok_json(run, 5)["installation_id"], "van");
    // All announced states are checked, not just the last, so a short switch to "fab" would show
    // as well. Payloads that are not objects name no installation and are passed over.
    for (const auto& state : events(run, "lobby:state")) {
        if (state.is_object()) { EXPECT_NE(state.value("installation_id", ""), "fab") << state.dump(); }
    }
    // The content and the server-list entry stay.
    EXPECT_TRUE(fs::exists(installs / "fab" / "mods" / "slow.jar"));
    EXPECT_EQ(server_list(installs / "fab"),
              (std::vector<std::pair<std::string, std::string>>{{"Wrenfold: Co-op 1.20.1", "relay.test"}}));
}

// Here the lobby names a whole modpack instead of single mods. The test builds a small pack,
// serves it from the fake CDN and lets the launcher install it as a new installation.
TEST_F(JoinHeadless, AModpackLobbyInstallsThePackAndListsTheRelay) {
    const std::string jar = "pack mod";
    const auto mod_file = cdn.file("inner.jar", jar);
    // array() is written out because nlohmann/json guesses between array and object from the shape
    // of a braced list. The entry carries the real size and hash of the served jar.
    const nlohmann::json files = nlohmann::json::array(
        {{{"path", "mods/inner.jar"},
          {"downloads", {mod_file.url}},
          {"fileSize", jar.size()},
          {"env", {{"client", "required"}}},
          {"hashes", {{"sha1", mod_file.sha1}}}}});
    const std::string index = nlohmann::json{{"formatVersion", 1}, {"game", "minecraft"}, {"name", "Lobby Pack"},
                                             {"versionId", "1"}, {"files", files},
                                             {"dependencies", {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.7"}}}}
                                  .dump();
    testing::zip::write_zip(tmp / "pack.mrpack", {{"modrinth.index.json", index}});
    // The pack is read back from disk, so the zip has to be written first. The fake then serves
    // exactly these bytes.
    const auto pack = cdn.file("pack.mrpack", testing::read_file(tmp / "pack.mrpack"));
    const testing::modrinth::VersionFixture version{.id = "pv1", .project_id = "packproj", .version_number = "1.0",
                                                    .files = {pack}};
    // The version is served both in the project's list and by its own id, so either way of looking
    // it up finds the same pack.
    modrinth.versions("packproj", {version});
    modrinth.version(version);
    const std::string runtime =
        R"({"kind":"modpack","mc_version":"1.20.1","loader":{"type":"fabric","version":"0.15.7"},)"
        R"("modpack":{"source":"modrinth","project_id":"packproj","version_id":"pv1","name":"Lobby Pack"}})";
    coop.route("/lobbies/modpack001", Reply::json(lobby_json("modpack001", runtime)));
    coop.route("/lobbies/modpack001/join", Reply::json(join_json(true, runtime)));

    auto s = session();
    s.send(invocation(1, "join_lobby", {{"sessionId", "modpack001"}}));
    ASSERT_TRUE(s.wait_for_answer(1));
    s.send(invocation(2, "get_lobby_installation_options", Json::object()));
    ASSERT_TRUE(s.wait_for_answer(2));
    // createNew works without an installation id.
    s.send(invocation(3, "prepare_lobby_installation", {{"createNew", true}}));
    ASSERT_TRUE(s.wait_for_answer(3));
    s.send(invocation(4, "get_lobby_installation_options", Json::object()));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    // No installation has the pack yet, so there is no option. The fallback takes the pack's own
    // name, and its flag is true because the pack would have to be downloaded, unlike in the
    // lobbies that list single mods.
    EXPECT_EQ(ok_json(run, 2),
              Json::parse(R"({"options":[],"fallback_name":"Lobby Pack","fallback_downloads":true})"));
    const Json created = ok_json(run, 3);
    ASSERT_TRUE(created.is_object()) << created.dump();
    const std::string id = created["id"];
    // The link to project and version is stored with the installation, which ties it to the pack
    // the lobby asks for.
    EXPECT_EQ(created["linked_modpack"]["project_id"], "packproj");
    EXPECT_EQ(created["linked_modpack"]["version_id"], "pv1");
    // The jar is not inside the zip; the index only gives its address. Finding it under mods shows
    // that the pack's index was followed too.
    EXPECT_EQ(testing::read_file(installs / id / "mods" / "inner.jar"), jar);
    EXPECT_EQ(server_list(installs / id),
              (std::vector<std::pair<std::string, std::string>>{{"Wrenfold: Lobby Pack", "relay.test"}}));
    // The same query that gave no option before now lists the new installation with nothing
    // missing. Its id is pasted into the JSON text as it is, so it must not contain characters
    // that need escaping.
    EXPECT_EQ(ok_json(run, 4)["options"], Json::parse(R"([{"installation_id":")" + id + R"(","missing":0}])"));
}

}  // namespace
}  // namespace wrenfold::coop
