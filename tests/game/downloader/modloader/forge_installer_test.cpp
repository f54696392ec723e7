// The Forge and NeoForge runners on the machine's Java 17 with a fake
// installer packed per test: the command line, the files around the run, the
// output forwarding, the exit status, the proxy with its login, and an abort.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "game/downloader/client_downloader.hpp"
#include "game/downloader/error.hpp"
#include "game/downloader/modloader/forge_installer.hpp"
#include "game/downloader/modloader/maven.hpp"
#include "platform/digest/digest.hpp"
#include "platform/process/child.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "platform/runtime/task.hpp"
#include "support/fake_game/fake_game.hpp"
#include "support/http/fake_proxy.hpp"
#include "support/http/scripted_server.hpp"
#include "support/loaders/fake_installer_pack.hpp"
#include "support/loaders/loader_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/recording_window.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::game::downloader::modloader::forge_downloader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client_downloader::ClientDownloader;
using error::ClientDownloaderError;
using wrenfold::testing::LogCapture;
using wrenfold::testing::read_file;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;
using wrenfold::testing::http::Reply;
using wrenfold::testing::zip::FixtureEntry;

// Folder name and file stem of the installed Forge version under versions/. The forge tests pass
// 1.20.1 and 47.2.0, and the runner must join them into this id whatever version the installer's
// own profile states.
constexpr std::string_view kId = "1.20.1-forge-47.2.0";

using wrenfold::testing::loaders::fake_installer_classes;

// The lines of the fake's report that start with `key` + " ", without it.
std::vector<std::string> reported(const fs::path& launch, std::string_view key) {
    std::vector<std::string> out;
    std::istringstream in(read_file(launch / "fake-installer.txt"));
    // The space after the key is part of the match, so "pid 42" answers the key "pid" with "42",
    // while a longer word that starts with the key does not match.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(std::string(key) + " ")) out.push_back(line.substr(key.size() + 1));
    return out;
}

// Adds quotes but escapes nothing, so it suits text without quotes, backslashes or control
// characters.
std::string json_string(std::string_view s) { return fmt::format("\"{}\"", s); }

// Changes the process-wide configuration that the proxy code reads, so a value set here outlasts
// the test unless it is reset. The guard from lock() is a temporary that lives to the end of the
// statement, so the assignment happens under the lock.
void set_proxy(config::common_config::ProxySettings proxy) {
    config::common_config::COMMON_CONFIG->lock()->network_settings.proxy_settings = std::move(proxy);
}

// Each test gets a fresh fixture with its own launch folder and runtime folder. Tests pack a
// scripted installer, run it through forge() or outcome(), then check the fake's report, the files
// left behind, the captured log and the recorded window messages.
class Runner : public ::testing::Test {
  protected:
    Runner() {
        wrenfold::testing::loaders::link_java17(launch.path(), "java-runtime-gamma");
        // An install needs the game's version document; without it the runner fails before it
        // starts the installer.
        write_file(launch / "versions/1.20.1/1.20.1.json", services.game_document);
        ::setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
    }
    // The environment and the configuration belong to the process, so both are reset here. This
    // body runs before the members are destroyed, so the variable is gone before the folder it
    // names.
    ~Runner() override {
        ::unsetenv("XDG_RUNTIME_DIR");
        set_proxy({});
    }

    fs::path forge_installer() const {
        return launch / "libraries/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar";
    }
    // The path from which the runner is expected to launch the installer. It sits beside the
    // original and must be gone after a run, whether that succeeded or failed.
    fs::path forge_copy() const {
        return launch / "libraries/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.tmp.0.jar";
    }

    // An installer with `profile` as install_profile.json and `script` for the fake to play.
    void pack(const fs::path& path, std::string profile, std::string script, std::vector<FixtureEntry> extra = {}) {
        auto entries = fake_installer_classes();
        entries.push_back({"install_profile.json", std::move(profile)});
        // The ${id} stays literal in the packed jar. It is filled in during the install, as the
        // first test shows by reading the launcher id from the installed file.
        entries.push_back({"fake/version.json", R"({"id":"${id}","inheritsFrom":"1.20.1","mainClass":"Forge"})"});
        entries.push_back({"fake/script.txt", std::move(script)});
        for (auto& e : extra) entries.push_back(std::move(e));
        fs::create_directories(path.parent_path());
        testing::zip::write_zip(path, entries);
    }

    std::string forge(bool legacy = false) {
        return outcome(ClientDownloader::download_forge_version_post("1.20.1", "47.2.0", launch.path(), nullptr,
                                                                     legacy, "universal"));
    }

    // Turns a run into text to compare: "ok" or the error's message. Other exception types pass
    // through and fail the test. The coroutine is lazy, so nothing happens before block_on starts
    // it, and 180 seconds bound the wait.
    static std::string outcome(boost::asio::awaitable<void> op) {
        try {
            runtime::testing::block_on(std::move(op), 180s);
        } catch (const ClientDownloaderError& e) {
            return e.what();
        }
        return "ok";
    }

    // Used to see the login file while an installer runs and to see that it is gone afterwards.
    std::vector<std::string> runtime_files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(runtime_dir.path())) out.push_back(e.path().filename().string());
        return out;
    }

    std::string java() const {
        return (launch / "runtime/java-runtime-gamma/linux/java-runtime-gamma/bin/java").string();
    }

    // Members are built in this order and destroyed in reverse, so the two folders outlive the
    // services, the window and the log capture.
    TempDir launch{"forge-run"};
    TempDir runtime_dir{"forge-xdg"};
    wrenfold::testing::loaders::LoaderServices services{read_file(wrenfold::testing::fake_game::jar())};
    wrenfold::testing::ScopedRecordingWindow window;
    LogCapture logs;
};

TEST_F(Runner, InstallsUnderTheLauncherIdWithItsOutputInTheLogAndConsole) {
    // The returned text goes unquoted into the profile as the value of "artifact", so it has to be
    // a complete JSON value.
    const std::string library = services.artifact("org/lib/1/lib-1.jar", "library bytes", "/maven/lib.jar");
    // The profile's version ends in "-upstream" to differ from the launcher id. The 150 ms pauses
    // keep the standard output lines further apart than the 16 ms pacing, which would otherwise
    // drop some. The two error lines come without a pause and both are expected, so pacing must
    // not apply to them.
    pack(forge_installer(),
         fmt::format(R"({{"version":"1.20.1-forge-47.2.0-upstream","libraries":[{{"name":"org:lib:1","downloads":{{"artifact":{}}}}}]}})",
                     library),
         "out first line\nsleep 150\nout   second, padded   \nsleep 150\nout    \nerr an error line\nerr another\nexit 0\n",
         {{"maven/org/bundled/1/bundled-1.jar", "bundled"}});
    ASSERT_EQ(forge(), "ok");

    EXPECT_EQ(read_file(launch / "versions" / kId / fmt::format("{}.json", kId)),
              R"({"id":"1.20.1-forge-47.2.0","inheritsFrom":"1.20.1","mainClass":"Forge"})");
    const auto cmdline = reported(launch.path(), "cmdline");
    ASSERT_EQ(cmdline.size(), 1u);
    // Compares the whole command line, so an added, missing or reordered option fails here. The
    // report puts a space after the last argument too, hence the one at the end.
    EXPECT_EQ(cmdline[0], fmt::format("{} -Djava.awt.headless=true -Dsun.net.client.defaultConnectTimeout=30000 "
                                      "-Dsun.net.client.defaultReadTimeout=30000 -jar {} --installClient {} ",
                                      java(), forge_copy().string(), launch.path().string()));
    EXPECT_EQ(read_file(launch / "launcher_profiles.json"), util::kLauncherProfiles);
    // The line above compares with the constant itself and would follow any edit to it; the fixed
    // byte count catches a changed length.
    EXPECT_EQ(read_file(launch / "launcher_profiles.json").size(), 431u);
    EXPECT_FALSE(fs::exists(forge_copy()));
    EXPECT_TRUE(fs::exists(forge_installer()));
    EXPECT_EQ(read_file(launch / "libraries/org/lib/1/lib-1.jar"), "library bytes");
    // Entries below maven/ in the jar land below libraries/ with the rest of their path kept.
    EXPECT_EQ(read_file(launch / "libraries/org/bundled/1/bundled-1.jar"), "bundled");
    EXPECT_EQ(logs.matching("Pre-downloading 1 Forge installer libraries").size(), 1u);
    EXPECT_EQ(logs.matching("Extracted 1 bundled libraries from installer jar").size(), 1u);

    // The error-stream task may still be sending when the runner returns.
    ASSERT_TRUE(runtime::testing::block_on(
                    [&]() -> boost::asio::awaitable<bool> {
                        // Waits for six messages, one more than the five lines looked up below.
                        // The coroutine reaches its captures through the lambda object, a
                        // temporary that lives until the full expression ends, and block_on
                        // returns before that.
                        co_await runtime::testing::until([&] { return window->payloads("game:log").size() >= 6; });
                        co_return true;
                    }(),
                    60s));
    const auto payloads = window->payloads("game:log");
    // The script pads the second line with spaces on both sides and sends a third of spaces alone.
    // They must arrive trimmed, as "second, padded" and as an empty string.
    for (const char* line : {"first line", "second, padded", "", "an error line", "another"})
        EXPECT_NE(std::find(payloads.begin(), payloads.end(), json_string(line)), payloads.end()) << line;
    EXPECT_EQ(logs.matching("[Forge] second, padded").size(), 1u);
    EXPECT_EQ(logs.matching("[Forge stderr] an error line").size(), 1u);
    EXPECT_EQ(logs.matching("Starting forge installer").size(), 1u);
}

TEST_F(Runner, AFailedInstallerNamesItsExitStatusAndLeavesNoCopy) {
    // A profiles file that already exists must survive the run unchanged; the default text is
    // written where there is none.
    write_file(launch / "launcher_profiles.json", "mine");
    pack(forge_installer(), R"({"version":"x"})", "err going down\nexit 1\n");
    EXPECT_EQ(forge(), "Forge 1.20.1-47.2.0 installer failed: exit status: 1");
    EXPECT_EQ(read_file(launch / "launcher_profiles.json"), "mine");
    EXPECT_FALSE(fs::exists(forge_copy()));

    // With the version file left in place the next call would report "ok" at once and never reach
    // the kill.
    fs::remove_all(launch / "versions" / kId);  // the fake installs before it fails
    pack(forge_installer(), R"({"version":"x"})", "kill 9\n");
    // A process ended by a signal has no exit code, so the message names the signal instead.
    EXPECT_EQ(forge(), "Forge 1.20.1-47.2.0 installer failed: signal: 9 (SIGKILL)");
    EXPECT_FALSE(fs::exists(forge_copy()));
}

TEST_F(Runner, ALineThatIsNotUtf8StopsStdoutWhileTheExitCodeDecides) {
    // The bytes ff and fe never occur in UTF-8, so the line "f ff fe" cannot be decoded. The 100
    // ms pauses rule out pacing as the reason why "after" is missing. Standard error goes on being
    // read, and exit 0 still makes the install succeed.
    pack(forge_installer(), R"({"version":"x"})",
         "out before\nsleep 100\nouthex 66 ff fe\nsleep 100\nout after\nsleep 100\nerr still here\nexit 0\n");
    ASSERT_EQ(forge(), "ok");
    ASSERT_TRUE(runtime::testing::block_on(
                    [&]() -> boost::asio::awaitable<bool> {
                        // This is the last line the script prints, 100 ms after "after", so once
                        // it is logged the checks for absence below have had their chance to fail.
                        co_await runtime::testing::until([&] { return !logs.matching("still here").empty(); });
                        co_return true;
                    }(),
                    60s));
    const auto payloads = window->payloads("game:log");
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), json_string("before")), payloads.end());
    EXPECT_EQ(std::find(payloads.begin(), payloads.end(), json_string("after")), payloads.end());
    EXPECT_TRUE(logs.matching("[Forge] after").empty());
}

TEST_F(Runner, TheMarkerShortCutsAndTheVanillaVersionMustRead) {
    // The content "{}" is enough: a regular file at this path counts as installed and is not
    // compared with anything.
    write_file(launch / "versions" / kId / fmt::format("{}.json", kId), "{}");
    EXPECT_EQ(forge(), "ok");
    EXPECT_EQ(logs.matching(fmt::format("Forge: {} is already installed", kId)).size(), 1u);
    // The early return comes before the profiles file would be created.
    EXPECT_FALSE(fs::exists(launch / "launcher_profiles.json"));

    // A folder at the marker's path is no installation.
    fs::remove(launch / "versions" / kId / fmt::format("{}.json", kId));
    fs::create_directory(launch / "versions" / kId / fmt::format("{}.json", kId));
    // rfind with position 0 tests for a prefix, since the rest of the message depends on the
    // failure. No installer was packed in this test, so opening it is what fails.
    EXPECT_EQ(forge().rfind("Failed to open forge installer: ", 0), 0u);

    // The installer is still absent, yet the error now names the version document, so the document
    // is read before the installer is opened.
    fs::remove(launch / "versions/1.20.1/1.20.1.json");
    EXPECT_EQ(forge().rfind("Failed to read the game's version document ", 0), 0u) << forge();
}

// What stops an install before its installer runs says what kind of failure
// it is and which file it is about.
TEST_F(Runner, FailuresBeforeTheRunNameTheirKindAndFile) {
    // Each row sets up one failure and returns the path that the error must report as its subject.
    // The first row has nothing to do, because the loop has already cleared the libraries folder.
    const struct {
        const char* name;
        // Provokes the failure; the file it must name.
        std::function<fs::path()> provoke;
        ErrorKind kind;
    } rows[] = {
        {"no installer", [&] { return forge_installer(); }, ErrorKind::File},
        {"an installer that is not an archive",
         [&] {
             write_file(forge_installer(), "not a zip");
             return forge_installer();
         },
         ErrorKind::Damaged},
        {"no version document of the game",
         [&] {
             pack(forge_installer(), R"({"version":"x"})", "exit 0\n");
             fs::remove(launch / "versions/1.20.1/1.20.1.json");
             return launch / "versions/1.20.1/1.20.1.json";
         },
         ErrorKind::File},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Undoes the previous row: no installer is left and the game's version document is back,
        // so just the row's own failure can occur.
        fs::remove_all(launch / "libraries");
        write_file(launch / "versions/1.20.1/1.20.1.json", services.game_document);
        const fs::path subject = row.provoke();
        try {
            // Calls block_on directly because outcome() would reduce the error to its text, while
            // the kind and subject are needed here.
            runtime::testing::block_on(
                ClientDownloader::download_forge_version_post("1.20.1", "47.2.0", launch.path(), nullptr, false, ""),
                180s);
            ADD_FAILURE() << "the install passed";
        } catch (const ClientDownloaderError& e) {
            EXPECT_EQ(e.error_kind(), row.kind) << e.what();
            EXPECT_EQ(e.subject(), subject.string()) << e.what();
        }
        // Proves that the failure came before any installer process was started.
        EXPECT_EQ(wrenfold::testing::loaders::fake_installer_runs(launch.path()), 0u);
    }
}

TEST_F(Runner, ASignedInstallerRunsFromItsUnsignedCopy) {
    // Packed outside libraries/ so that jarsigner can write the signed jar to the path where the
    // runner looks.
    const fs::path unsigned_jar = launch / "unsigned.jar";
    pack(unsigned_jar, R"({"version":"upstream"})", "exit 0\n");
    const fs::path store = launch / "keystore.p12";
    // Runs a tool with its output discarded and tells whether it succeeded. The first element is
    // the program and the rest are its arguments, so the list must not be empty.
    const auto run = [](std::vector<std::string> args) {
        process::Command c{.program = args[0], .args = {args.begin() + 1, args.end()}};
        auto child = process::Child::spawn(c, {.out = process::Stdio::Null, .err = process::Stdio::Null});
        return runtime::testing::block_on(child.wait(), 120s).success();
    };
    ASSERT_TRUE(run({"keytool", "-genkeypair", "-keystore", store.string(), "-storepass", "secret1",
                     "-keypass", "secret1", "-alias", "forge", "-dname", "CN=Forge", "-keyalg", "RSA",
                     "-storetype", "PKCS12"}));
    fs::create_directories(forge_installer().parent_path());
    // The last argument must match the alias given to keytool. The name in -sigfile, together with
    // the RSA key, decides the two entry names looked up next.
    ASSERT_TRUE(run({"jarsigner", "-keystore", store.string(), "-storepass", "secret1", "-sigfile", "FORGE",
                     "-signedjar", forge_installer().string(), unsigned_jar.string(), "forge"}));
    // Checks the premise: without real signature entries in the jar, the run below would prove
    // nothing about signed installers.
    const zip::Archive signed_jar = zip::Archive::open(forge_installer());
    ASSERT_TRUE(signed_jar.find("META-INF/FORGE.SF"));
    ASSERT_TRUE(signed_jar.find("META-INF/FORGE.RSA"));

    ASSERT_EQ(forge(), "ok");
    // The packed profile says "upstream" but the run reports the launcher id. Java rejects a
    // changed entry in a jar that is still signed, so the copy has to lose its signature for this
    // run to work.
    EXPECT_EQ(reported(launch.path(), "id"), std::vector<std::string>{std::string(kId)});
    EXPECT_TRUE(reported(launch.path(), "security").empty());
}

TEST_F(Runner, NeoForgeInstallsOnTheVersionsRuntimeWithItsOwnTexts) {
    const fs::path installer = util::installer_path(launch.path(), "21.1.77");
    pack(installer, R"({"version":"upstream"})", "out hello\nexit 0\n");
    ASSERT_EQ(outcome(run_neoforge_installer("1.20.1", "21.1.77", launch.path(), nullptr)), "ok");
    EXPECT_TRUE(fs::exists(launch / "versions/1.20.1-neoforge-21.1.77/1.20.1-neoforge-21.1.77.json"));
    // The copy follows the same naming as Forge's, with .tmp.0 before the extension, and is
    // removed as well.
    EXPECT_FALSE(fs::exists(installer.parent_path() / "neoforge-21.1.77-installer.tmp.0.jar"));
    EXPECT_EQ(logs.matching("NeoForge installer java runtime: java-runtime-gamma").size(), 1u);
    EXPECT_EQ(logs.matching("Starting neoforge installer").size(), 1u);
    EXPECT_TRUE(logs.matching("Profiles created!").empty());
    EXPECT_EQ(reported(launch.path(), "cmdline")[0].rfind(java() + " ", 0), 0u);

    pack(installer, R"({"version":"upstream"})", "exit 4\n");
    // Clears the first install so that the second call starts from a version that is not there.
    fs::remove_all(launch / "versions/1.20.1-neoforge-21.1.77");
    // The NeoForge message carries the loader version alone, whereas the Forge one joins game and
    // loader version.
    EXPECT_EQ(outcome(run_neoforge_installer("1.20.1", "21.1.77", launch.path(), nullptr)),
              "NeoForge 21.1.77 installer failed: exit status: 4");
}

TEST_F(Runner, ThroughAnHttpProxyWithLoginTheAgentAnswersOnlyTheProxy) {
    // The login holds a space, a quote and a backslash, the characters that break an argument file
    // if they are not quoted and escaped.
    wrenfold::testing::http::FakeProxy proxy({{"forge user", "p\"a\\ss word"}});
    wrenfold::testing::http::ScriptedServer origin;
    origin.route("/file", Reply::text("through the proxy"));
    // The origin asks for a Basic login of its own. An agent that answered every challenge would
    // hand it the proxy's login.
    origin.handle("/private", [](const wrenfold::testing::http::CapturedRequest&) {
        return Reply::text("who are you", 401).header("WWW-Authenticate", "Basic realm=\"origin\"");
    });
    // Names below .test are reserved and do not resolve in public DNS, so the fetches can succeed
    // only by way of the proxy.
    proxy.resolve("installer-files.test");
    set_proxy({.proxy_type = "HTTP", .ip = "127.0.0.1", .port = proxy.port(), .login = "forge user",
               .password = "p\"a\\ss word"});
    const std::string base = fmt::format("http://installer-files.test:{}", origin.port());
    pack(forge_installer(), R"({"version":"x"})", fmt::format("fetch {}/file\nfetch {}/private\nexit 0\n", base, base));
    ASSERT_EQ(forge(), "ok");

    EXPECT_EQ(reported(launch.path(), "fetch"),
              (std::vector<std::string>{"200 through the proxy", "401 who are you"}));
    bool authorized = false;
    // One admitted request with the header is enough, as a client may first ask without a login
    // and be turned away.
    for (const auto& seen : proxy.requests()) authorized = authorized || (seen.admitted && seen.proxy_authorization);
    EXPECT_TRUE(authorized);
    // The 401 reported above shows that the origin was reached, so this loop has requests to
    // check.
    for (const auto& r : origin.requests("/private")) EXPECT_FALSE(r.header("authorization"));

    const std::string cmdline = reported(launch.path(), "cmdline").at(0);
    EXPECT_EQ(cmdline.find("forge user"), std::string::npos) << cmdline;
    // Process arguments are readable by other users on a typical Linux system. Searching for
    // "word" rules out the end of the password as well as a property name such as
    // http.proxyPassword.
    EXPECT_EQ(cmdline.find("word"), std::string::npos) << cmdline;
    // The login options go through an @ file, which the java launcher expands into arguments by
    // itself.
    EXPECT_NE(cmdline.find(fmt::format(" @{}/wrenfold-installer-", runtime_dir.path().string())), std::string::npos);
    // The agent option must stand before -jar, because whatever follows the jar's path is passed
    // to the installer.
    EXPECT_NE(cmdline.find(" -javaagent:" + (launch / "tmp_proxy_agent/proxy-auth-agent.jar").string() + " -jar "),
              std::string::npos);
    EXPECT_NE(cmdline.find(fmt::format("-Dhttp.proxyHost=127.0.0.1 -Dhttp.proxyPort={} ", proxy.port())),
              std::string::npos);
    // These values are read inside the running installer, so they show that the escaped password
    // comes out of the argument file unchanged. The SOCKS properties stay empty for an HTTP proxy.
    EXPECT_EQ(reported(launch.path(), "prop"),
              (std::vector<std::string>{"http.proxyHost=127.0.0.1", fmt::format("http.proxyPort={}", proxy.port()),
                                        "https.proxyHost=127.0.0.1", fmt::format("https.proxyPort={}", proxy.port()),
                                        "socksProxyHost=", "socksProxyPort=", "http.proxyUser=forge user",
                                        "http.proxyPassword=p\"a\\ss word", "java.net.socks.username=",
                                        "java.net.socks.password="}));
    for (const auto& record : logs.records()) {
        EXPECT_EQ(record.message.find("forge user"), std::string::npos) << record.message;
        // This tail of the password has neither quote nor backslash, so it would be found even if
        // the log had printed the password in escaped form.
        EXPECT_EQ(record.message.find("ss word"), std::string::npos) << record.message;
    }
    EXPECT_EQ(logs.matching(fmt::format("Forge installer using proxy http://127.0.0.1:{}", proxy.port())).size(), 1u);
    EXPECT_TRUE(runtime_files().empty());

    // After a failure too.
    pack(forge_installer(), R"({"version":"x"})", "exit 1\n");
    // Removes the version installed by the first run; otherwise the call would return "ok" without
    // starting the failing installer.
    fs::remove_all(launch / "versions" / kId);
    EXPECT_NE(forge(), "ok");
    EXPECT_TRUE(runtime_files().empty());
}

TEST_F(Runner, AbortingTheRunKillsTheInstallerAndDropsTheLoginFile) {
    wrenfold::testing::http::FakeProxy proxy({{"u", "pw"}});
    set_proxy({.proxy_type = "socks", .ip = "127.0.0.1", .port = proxy.port(), .login = "u", .password = "pw"});
    // After signalling that it is ready the fake sleeps for 120000 ms, so it is still running when
    // the abort comes.
    pack(forge_installer(), R"({"version":"x"})", "ready\nsleep 120000\nexit 0\n");
    // Spawned rather than blocked on, so that this thread can watch the installer and abort it
    // midway.
    auto task = runtime::spawn(ClientDownloader::download_forge_version_post("1.20.1", "47.2.0", launch.path(),
                                                                             nullptr, false, "universal"));
    const fs::path ready = launch / "fake-installer.ready";
    // One deadline serves both waits. It is set before the fake is seen ready, and the fake then
    // sleeps just as long, so a process that survived the abort would still be alive at the
    // deadline and fail the check.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(ready));
    EXPECT_EQ(runtime_files().size(), 1u);
    const int pid = std::stoi(reported(launch.path(), "pid").at(0));
    // Signal 0 delivers nothing and just tests whether the process exists. It must exist here, or
    // its absence later would say nothing about the abort.
    ASSERT_EQ(::kill(pid, 0), 0);
    task.abort();
    EXPECT_THROW(task.wait(), std::exception);
    // Killed and reaped: the process is gone.
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // A killed process that nobody has waited for still answers signal 0, so a failing call means
    // it was reaped too.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_TRUE(runtime_files().empty());
}

// ---- proxy options and the 16 ms rule -------------------------------------------

TEST(ProxyOptions, Table) {
    using config::common_config::ProxySettings;
    // One proxy setting and what it must produce: options on the command line, secret options in
    // the credentials file, and whether the agent is added.
    struct Case {
        const char* what;
        ProxySettings proxy;
        std::vector<std::string> options;  // "@" for the credentials file
        std::vector<std::string> secret;
        bool agent;
    };
    // Port 8080 is what a setting without a port yields. The two empty disabledSchemes options
    // lift the JDK's default ban on Basic login when tunnelling HTTPS through a proxy.
    const std::vector<std::string> http_base = {
        "-Dhttp.proxyHost=10.0.0.2", "-Dhttp.proxyPort=8080", "-Dhttps.proxyHost=10.0.0.2", "-Dhttps.proxyPort=8080",
        "-Djdk.http.auth.tunneling.disabledSchemes=", "-Djdk.http.auth.proxying.disabledSchemes="};
    auto with = [](std::vector<std::string> v, std::vector<std::string> more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    // HTTP and SOCKS5 are accepted in capitals too, while "None" and "socks4" give no options. A
    // login counts when it is not empty and a password is set, even an empty one: "u" with ""
    // writes credentials, "u" without a password does not.
    const std::vector<Case> cases = {
        {"none", {.proxy_type = "none", .ip = "10.0.0.2"}, {}, {}, false},
        {"None is no kind", {.proxy_type = "None", .ip = "10.0.0.2"}, {}, {}, false},
        {"http without ip", {.proxy_type = "http"}, {}, {}, false},
        {"socks4", {.proxy_type = "socks4", .ip = "10.0.0.2"}, {}, {}, false},
        {"HTTP without port", {.proxy_type = "HTTP", .ip = "10.0.0.2"}, http_base, {}, false},
        {"empty login", {.proxy_type = "http", .ip = "10.0.0.2", .login = "", .password = "p"}, http_base, {}, false},
        {"no password", {.proxy_type = "https", .ip = "10.0.0.2", .login = "u"}, http_base, {}, false},
        {"http with login", {.proxy_type = "http", .ip = "10.0.0.2", .login = "u", .password = ""},
         with(http_base, {"@"}), {"-Dhttp.proxyUser=u", "-Dhttp.proxyPassword="}, true},
        {"socks5 with login", {.proxy_type = "SOCKS5", .ip = "10.0.0.3", .port = 1080, .login = "u", .password = "p"},
         {"-DsocksProxyHost=10.0.0.3", "-DsocksProxyPort=1080", "@"},
         {"-Djava.net.socks.username=u", "-Djava.net.socks.password=p"}, false},
    };
    TempDir dir("proxy-options");
    // On Linux a backslash is an ordinary character, so this is a single folder name. The agent
    // option expected below spells it with a slash, as launch/dir.
    const fs::path launch = dir / "launch\\dir";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_proxy(c.proxy);
        std::vector<std::string> args;
        // A new object per case, so credentials from one case cannot make the next one look as if
        // it had written some.
        CredentialsFile credentials;
        runtime::testing::block_on(append_proxy_arguments(args, credentials, launch, kForge));
        std::vector<std::string> expected = c.options;
        // The file's name is known only after the call, so the "@" placeholder is filled in here.
        for (auto& a : expected)
            if (a == "@") a = "@" + credentials.path().string();
        if (c.agent) expected.push_back("-javaagent:" + (dir / "launch/dir/tmp_proxy_agent/proxy-auth-agent.jar").string());
        EXPECT_EQ(args, expected);
        if (!c.secret.empty()) {
            ASSERT_TRUE(credentials);
            struct stat st {};
            ASSERT_EQ(::stat(credentials.path().c_str(), &st), 0);
            // The mask drops the file type bits; 0600 leaves reading and writing to the owner
            // alone.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            std::string lines;
            for (const auto& s : c.secret) lines += argument_file_line(s);
            EXPECT_EQ(read_file(credentials.path()), lines);
        } else {
            EXPECT_FALSE(credentials);
        }
        if (c.agent) { EXPECT_EQ(read_file(launch / "tmp_proxy_agent/proxy-auth-agent.jar"), proxy_agent_jar()); }
    }
    // This test has no fixture to reset the shared proxy setting, so it does so itself.
    set_proxy({});
    // The whole option is wrapped in quotes, the inner quote and backslash each gain a backslash,
    // the space stays and a newline ends the line.
    EXPECT_EQ(argument_file_line("-Dx=a\"b\\c d"), "\"-Dx=a\\\"b\\\\c d\"\n");
}

TEST(OutputPacing, OneLinePerSixteenMilliseconds) {
    using std::chrono::steady_clock;
    // The times are made up from a zero start, so the test needs no sleeping and does not depend
    // on machine speed.
    const steady_clock::time_point start{};
    steady_clock::time_point last = start;
    std::vector<int> forwarded;
    for (int ms : {1, 20, 30, 37}) {
        const auto now = start + std::chrono::milliseconds(ms);
        if (!forward_due(last, now)) continue;
        forwarded.push_back(ms);
        // The gap is measured from the last forwarded line, not the last one seen: 1 is too early
        // after 0, 20 passes, 30 is 10 ms after 20 and is dropped, 37 is 17 ms after 20 and
        // passes.
        last = now;
    }
    EXPECT_EQ(forwarded, (std::vector<int>{20, 37}));
    // The limit is strict: exactly 16 ms is not yet due, one nanosecond more is.
    EXPECT_FALSE(forward_due(start, start + std::chrono::nanoseconds(16'000'000)));
    EXPECT_TRUE(forward_due(start, start + std::chrono::nanoseconds(16'000'001)));
}

}  // namespace
}  // namespace wrenfold::game::downloader::modloader::forge_downloader
