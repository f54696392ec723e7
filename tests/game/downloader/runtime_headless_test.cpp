// The Java runtime of a first vanilla install cut short, through the
// headless launcher: killed at chosen points of its batch, or stopped by a
// full disk. The runtime is a fake one whose bin/java, like the real
// launcher, cannot start without the runtime's other files and otherwise
// becomes the machine's Java 17. The next start completes the runtime,
// fetching only what is missing, and the game runs on it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "game/downloader/client_downloader.hpp"
#include "installation/model.hpp"
#include "platform/digest/digest.hpp"
#include "platform/json/value.hpp"
#include "platform/text.hpp"
#include "support/fake_game/fake_game.hpp"
#include "support/eventually.hpp"
#include "support/headless.hpp"
#include "support/http/scripted_server.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::game::downloader {
namespace {

namespace fs = std::filesystem;
using installation::model::Installation;
using wrenfold::testing::HeadlessRun;
using wrenfold::testing::HeadlessSession;
using wrenfold::testing::read_file;
using wrenfold::testing::http::CapturedRequest;
using wrenfold::testing::http::Reply;
using wrenfold::testing::http::ScriptedServer;

std::string sha1(const std::string& s) { return digest::hash_hex(digest::Algorithm::Sha1, s); }

std::string bytes(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 % 97);
    return s;
}

struct RuntimeFile {
    std::string path;  // inside the runtime
    std::string body;
};

// The runtime's files in the batch's order (the manifest's keys, ascending).
std::vector<RuntimeFile> runtime_files() {
    return {{"bin/java", read_file(WRENFOLD_FAKE_JAVA_BIN)},
            {"conf/security/java.security", "securerandom.source=file:/dev/random\n"},
            {"legal/java.base/LICENSE", bytes(3000, 'L')},
            {"lib/jvm.cfg", "-server KNOWN\n"},
            {"lib/libjava.so", bytes(40000, 'j')},
            {"lib/libjli.so", bytes(30000, 'i')},
            {"lib/modules", bytes(300000, 'm')},
            {"lib/server/libjvm.so", bytes(200000, 'v')},
            {"lib/tzdb.dat", bytes(10000, 't')},
            {"release", "JAVA_VERSION=\"17.0.8\"\n"}};
}

// Mojang's services for one version: the catalogue, the version document
// (the fake game as client, Java 17 of "java-runtime-gamma"), its asset
// index and object, the runtime list and the runtime. Every file of the
// batch is answered while `answer` allows it and stalled (the head, then
// silence) otherwise; `stalled` counts the stalled requests.
class MojangFake {
  public:
    MojangFake() {
        server.route("/mc/game/version_manifest_v2.json",
                     Reply::json(fmt::format(R"({{"latest":{{"release":"1.20.1","snapshot":"1.20.1"}},"versions":[)"
                                             R"({{"id":"1.20.1","type":"release","url":"{}",)"
                                             R"("releaseTime":"2023-06-12T13:25:51+00:00"}}]}})",
                                             server.url("/v/1.20.1.json"))));
        const std::string object = "{\"pack\":{}}";
        const std::string h = sha1(object);
        file("/" + h.substr(0, 2) + "/" + h, object, false);
        const std::string index =
            fmt::format(R"({{"objects":{{"pack.mcmeta":{{"hash":"{}","size":{}}}}}}})", h, object.size());
        server.route("/v/index.json", Reply::text(index));  // read once as text before the batch
        const std::string client = read_file(wrenfold::testing::fake_game::jar());
        file("/v/client.jar", client, false);
        std::string document = wrenfold::testing::fake_game::scripted_version(
            "1.20.1", client, server.url("/v/client.jar"), index, server.url("/v/index.json"),
            R"("out:runtime works","exit:0")");
        const std::string libraries = R"("libraries":[])";
        document.replace(document.find(libraries), libraries.size(),
                         R"("javaVersion":{"component":"java-runtime-gamma","majorVersion":17},)" + libraries);
        server.route("/v/1.20.1.json", Reply::json(document));

        std::string entries = R"("bin":{"type":"directory"},"lib/libjsig.so":{"type":"link","target":"server/libjsig.so"})";
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string url_path = fmt::format("/rt/{}", i);
            file(url_path, files[i].body, true, i);
            entries += fmt::format(R"(,"{}":{{"type":"file","downloads":{{"raw":{{"sha1":"{}","size":{},"url":"{}"}}}}}})",
                                   files[i].path, sha1(files[i].body), files[i].body.size(), server.url(url_path));
        }
        server.route("/rt/manifest.json", Reply::json("{\"files\":{" + entries + "}}"));
        server.route(std::string(client_downloader::kJavaRuntimeIndexPath),
                     Reply::json(fmt::format(R"({{"linux":{{"java-runtime-gamma":[{{)"
                                             R"("availability":{{"group":1,"progress":100}},)"
                                             R"("manifest":{{"sha1":"00","size":1,"url":"{}"}},)"
                                             R"("version":{{"name":"17.0.8","released":"2023-07-18T10:20:30+00:00"}}}}]}}}})",
                                             server.url("/rt/manifest.json"))));
    }

    // Answers the first `runtime_files` files of the runtime and nothing else of the batch.
    void stall_after(std::size_t runtime_files) {
        limit = runtime_files;
        stalling = true;
    }
    void answer_all() { stalling = false; }

    std::size_t requests_of(std::size_t runtime_file) const {
        return server.requests(fmt::format("/rt/{}", runtime_file)).size();
    }

    std::vector<RuntimeFile> files = runtime_files();
    std::atomic<std::size_t> stalled{0};

  private:
    std::atomic<bool> stalling{false};
    std::atomic<std::size_t> limit{0};

  public:
    ScriptedServer server;  // last: its handlers use the members above

  private:
    void file(const std::string& path, std::string body, bool runtime, std::size_t index = 0) {
        server.handle(path, [this, body = std::move(body), runtime, index](const CapturedRequest&) {
            if (stalling && !(runtime && index < limit)) {
                ++stalled;
                return Reply::text(body).stall_after(0);
            }
            return Reply::text(body);
        });
    }
};

class HeadlessRuntime : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string origin = mojang.server.origin();
        services_json = wrenfold::testing::services_file(
            home.path(), {{"mojang_meta", origin}, {"mojang_resources", origin}, {"mojang_libraries", origin}});
    }

    fs::path runtime_root() const { return launch / "runtime/java-runtime-gamma/linux/java-runtime-gamma"; }

    bool in_place(const RuntimeFile& f) const {
        std::error_code ec;
        const fs::path p = runtime_root() / f.path;
        return fs::is_regular_file(p, ec) && fs::file_size(p, ec) == f.body.size();
    }

    std::vector<std::string> args() const { return {"--wait-started", "--services", services_json.string()}; }

    // The account and the installation (its launch folder `launch`); its id.
    std::string set_up(HeadlessSession& session) {
        session.send(R"({"id":1,"cmd":"add_free_account","args":{"name":"Player"}})");
        EXPECT_TRUE(session.wait_for_answer(1));
        auto record = Installation::make("Vanilla", "1.20.1");
        record.launch_directory = launch.string();
        record.game_directory = (home / "game").string();
        session.send(R"({"id":2,"cmd":"add_installation","args":{"installation":)" + json::to_text(record) + "}}");
        EXPECT_TRUE(session.wait_for_answer(2));
        std::string id;
        for (const auto& l : wrenfold::testing::headless_detail::read_lines(home / "stdout.txt"))
            if (const auto* n = l.find("id"); n && n->is_number() && n->number_text() == "2")
                if (const auto* ok = l.find("ok"); ok && ok->find("id")) id = ok->find("id")->as_string();
        return id;
    }

    void start(HeadlessSession& session, int n, const std::string& id) {
        session.send(fmt::format(R"({{"id":{},"cmd":"start_minecraft","args":{{"installation":"{}"}}}})", n, id));
        EXPECT_TRUE(session.wait_for_answer(n));
    }

    // Waits until the launch ends: the game's played time counted, or a game error.
    static bool wait_launch_end(HeadlessSession& session) {
        return session.wait_for(
            [](const json::Value& l) {
                const auto* e = l.find("event");
                return e && e->is_string() &&
                       (e->as_string() == "profile:played_time" || e->as_string() == "game:error");
            },
            std::chrono::seconds(120));
    }

    // What the launcher logged to its files so far.
    std::string logs() const {
        std::string out;
        for (const auto& e : fs::recursive_directory_iterator(home.path()))
            if (e.path().extension() == ".log") out += read_file(e.path());
        return out;
    }

    static std::vector<std::string> events(const HeadlessRun& run, const std::string& name) {
        std::vector<std::string> out;
        for (const auto& l : run.lines)
            if (const auto* e = l.find("event"); e && e->is_string() && e->as_string() == name)
                out.push_back(json::to_text(*l.find("payload")));
        return out;
    }

    // A start after the interruption: the launch completes the runtime and
    // the game runs on it.
    void next_start_completes_the_runtime(const std::string& id) {
        mojang.answer_all();
        // The lines of the session before must not pass for this one's.
        fs::remove(home / "stdout.txt");
        HeadlessSession session(home.path(), args());
        start(session, 1, id);
        ASSERT_TRUE(wait_launch_end(session));
        const HeadlessRun run = session.finish();
        EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
        EXPECT_EQ(events(run, "game:error"), std::vector<std::string>{});
        EXPECT_EQ(events(run, "profile:played_time").size(), 1u);
        for (const auto& f : mojang.files) EXPECT_TRUE(read_file(runtime_root() / f.path) == f.body) << f.path;
        EXPECT_TRUE(client_downloader::java_runtime_installed(launch, "java-runtime-gamma"));
        const std::string log = logs();
        EXPECT_NE(log.find("Java runtime java-runtime-gamma not marked installed"), std::string::npos);
        EXPECT_EQ(log.find("Java runtime already installed"), std::string::npos);
    }

    MojangFake mojang;
    wrenfold::testing::TempDir home{"headless-runtime"};
    fs::path launch = home / "launch";
    fs::path services_json;
};

// The part files of downloads below `dir`.
std::vector<std::string> part_files_below(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().find(".part-") != std::string::npos)
            out.push_back(fs::relative(it->path(), dir).string());
    return out;
}

// Kill points over the runtime's files: none landed, bin/java alone (what a
// check of bin/java took for a runtime), half, and all of them with the rest
// of the batch still to come.
struct KillPoint {
    const char* name;
    std::size_t landed;
    friend void PrintTo(const KillPoint& p, std::ostream* os) { *os << p.name; }
};

class HeadlessRuntimeKill : public HeadlessRuntime, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(HeadlessRuntimeKill, AKilledFirstInstallIsCompletedByTheNextLaunch) {
    const std::size_t landed = GetParam().landed;
    std::string id;
    {
        mojang.stall_after(landed);
        HeadlessSession session(home.path(), args());
        id = set_up(session);
        ASSERT_FALSE(id.empty());
        start(session, 3, id);
        // The kill comes once the files let through are in place and the batch waits on the rest.
        const auto ready = [&] {
            if (mojang.stalled.load() == 0) return false;
            for (std::size_t i = 0; i < landed; ++i)
                if (!in_place(mojang.files[i])) return false;
            return true;
        };
        ASSERT_TRUE(wrenfold::testing::eventually(ready));
        session.kill();
    }
    // Requests the killed session had sent may still be waiting at the fake:
    // they count for it, not for the next start.
    ASSERT_TRUE(wrenfold::testing::eventually([&] { return mojang.server.idle(); }));
    for (std::size_t i = landed; i < mojang.files.size(); ++i)
        EXPECT_FALSE(in_place(mojang.files[i])) << mojang.files[i].path;
    EXPECT_FALSE(client_downloader::java_runtime_installed(launch, "java-runtime-gamma"));

    // The stalled downloads' part files, left by the kill, are the launcher's own.
    if (landed < mojang.files.size()) {
        EXPECT_FALSE(part_files_below(launch).empty());
    }

    std::vector<std::size_t> before;
    for (std::size_t i = 0; i < mojang.files.size(); ++i) before.push_back(mojang.requests_of(i));
    next_start_completes_the_runtime(id);
    // The next start removed them.
    EXPECT_TRUE(wrenfold::testing::eventually([&] { return part_files_below(launch).empty(); }))
        << fmt::format("{}", fmt::join(part_files_below(launch), ", "));
    // Only what was missing was fetched, once.
    for (std::size_t i = 0; i < mojang.files.size(); ++i)
        EXPECT_EQ(mojang.requests_of(i) - before[i], i < landed ? 0u : 1u) << mojang.files[i].path;
}

INSTANTIATE_TEST_SUITE_P(Points, HeadlessRuntimeKill,
                         ::testing::Values(KillPoint{"Nothing", 0}, KillPoint{"JavaAlone", 1},
                                           KillPoint{"Half", 5}, KillPoint{"EveryRuntimeFile", 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeadlessRuntime, AFullDiskSaysSoNamingTheFolderAndTheNextLaunchCompletesTheRuntime) {
    wrenfold::testing::SmallDisk disk(8, "runtime-disk");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    launch = disk / "launch";
    std::string id;
    {
        HeadlessSession session(home.path(), args());
        id = set_up(session);
        ASSERT_FALSE(id.empty());
        // Room for the version document, not for the batch.
        disk.fill(16 << 10);
        start(session, 3, id);
        ASSERT_TRUE(wait_launch_end(session));
        const HeadlessRun run = session.finish();
        const auto errors = events(run, "game:error");
        ASSERT_EQ(errors.size(), 1u);
        const json::Value error = json::parse(errors[0]);
        const std::string message = error.find("message") ? error.find("message")->as_string() : "";
        EXPECT_TRUE(message.starts_with("The disk is full: not enough free space in " + text::quoted(launch)))
            << errors[0];
        EXPECT_EQ(message.find("failed to download or verify"), std::string::npos) << errors[0];
        // The page says "free some space", not "something unexpected".
        ASSERT_TRUE(error.find("kind")) << errors[0];
        EXPECT_EQ(error.find("kind")->as_string(), "disk");
    }
    EXPECT_FALSE(client_downloader::java_runtime_installed(launch, "java-runtime-gamma"));

    disk.release();
    next_start_completes_the_runtime(id);
}

}  // namespace
}  // namespace wrenfold::game::downloader
