// The game process of a launch under the real Java with the scripted fake
// game: output lines, states, collected lines, crash texts, wrapper, user
// commands, and the process's end when the launch lets go of it.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <unistd.h>
#include <thread>

#include <gtest/gtest.h>

#include "coop/lobby.hpp"
#include "game/bootstrap/client_bootstrap.hpp"
#include "game/bootstrap/error.hpp"
#include "game/bootstrap/launch_output.hpp"
#include "game/launch_state.hpp"
#include "platform/json/codec.hpp"
#include "platform/process/child.hpp"
#include "platform/runtime/task.hpp"
#include "support/fake_game/fake_game.hpp"
#include "support/log_capture.hpp"
#include "support/recording_window.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::game::bootstrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each waiting helper returns as soon as its condition holds, so a passing test never spends this
// long; only a failing one does.
constexpr auto kBound = 60s;  // guards against hangs only

const std::string kJava = "/usr/bin/java";

// A bootstrap as the command-line builder would leave it, for the scripted game.
ClientBootstrap scripted(const std::vector<std::string>& script, const std::string& main_class = "ScriptedGame") {
    // The same call is stored twice: command_line is the full line, command is what gets spawned.
    // A test that changes the arguments after this has to change both, as the masking test does.
    ClientBootstrap b;
    b.java_path = kJava;
    b.working_dir = fs::temp_directory_path().string();
    b.command_line = {kJava, "-Xshare:auto", "-cp", testing::fake_game::jar().string(), main_class};
    // Script steps travel as plain program arguments after the main class, so they also show up in
    // the process's command line, where a test can search for them.
    b.command_line.insert(b.command_line.end(), script.begin(), script.end());
    b.command.program = kJava;
    // Skips the first word because the program is held apart from its arguments: {java,
    // -Xshare:auto, -cp, ...} leaves args beginning at -Xshare:auto.
    b.command.args.assign(b.command_line.begin() + 1, b.command_line.end());
    b.command.working_dir = b.working_dir;
    b.command.env = {{"FORMAT_MESSAGES_PATTERN_DISABLE_LOOKUPS", "true"}};
    return b;
}

// Takes the pointer by value so that the coroutine frame owns a share of the child; it stays alive
// until the wait ends even if the bootstrap lets go of it.
runtime::awaitable<process::ExitStatus> wait_child(std::shared_ptr<process::Child> child) {
    co_return co_await child->wait();
}

// Blocks the test thread, and needs a launch that has already set b.child. The exit can be seen
// before the last output has been read, so tests that look at lines also wait for a line.
process::ExitStatus wait_for_exit(const ClientBootstrap& b) {
    return runtime::spawn(wait_child(b.child)).wait();
}

std::vector<std::string> game_log(const testing::RecordingWindow& w) {
    std::vector<std::string> out;
    // Payloads are JSON text, so each is decoded first; comparing the raw payload would compare
    // the quotes and escapes too.
    for (const auto& p : w.payloads("game:log")) out.push_back(json::from_text<std::string>(p));
    return out;
}

// Waits until the window has received a "game:log" line equal to `line`.
bool wait_for_line(const testing::RecordingWindow& w, const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        // Starts again from the full list on each round, so a line that came before the call
        // counts as well.
        for (const auto& l : game_log(w))
            if (l == line) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Each payload is a JSON array of id and state: ["inst-output","Running"] adds "Running" when
// asked for inst-output. Filtering by id keeps launches that share a window apart, and the order
// of events is kept.
std::vector<std::string> states_of(const testing::RecordingWindow& w, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& p : w.payloads("game_manager:state")) {
        const auto pair = json::from_text<std::vector<std::string>>(p);
        if (pair.at(0) == id) out.push_back(pair.at(1));
    }
    return out;
}

bool wait_until(const std::function<bool()>& f, std::chrono::seconds bound = kBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last check, for a condition that became true during the final sleep or under a bound
    // that has already run out.
    return f();
}

// A file of /proc; none when it cannot be read, as when its process has
// gone in the meantime.
std::optional<std::string> read_proc(const fs::path& path) {
    // Close-on-exec keeps a game spawned at the same time on another thread from inheriting this
    // descriptor.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[4096];
    for (;;) {
        // Files under /proc report no useful size, so the content is read in pieces until a read
        // returns zero.
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            ::close(fd);
            // A process can end between open and read. What was read up to then is dropped, so
            // callers see a whole file or none.
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// True for a pid without a readable stat file and for a zombie, which has ended but still has its
// entry until it is reaped.
bool process_gone(pid_t pid) {
    // Reaped by the child layer: the pid no longer names our process.
    const auto line = read_proc("/proc/" + std::to_string(pid) + "/stat");
    if (!line) return true;
    // The program name stands in parentheses and may itself contain a closing one, so the last one
    // is taken. In "42 (a) b) Z 1" it is the one after b, and the state letter sits two characters
    // further on.
    const auto close = line->rfind(')');
    return close != std::string::npos && line->size() > close + 2 && (*line)[close + 2] == 'Z';
}

// Looks for the text anywhere in the command line of a live process. Arguments are separated by
// zero bytes there, so a text within one argument is found, but one spanning two arguments with a
// space is not.
bool process_with_argument(const std::string& arg) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const auto cmdline = read_proc(e.path() / "cmdline");
        // Entries that are not processes have no cmdline below them and drop out here. Names such
        // as "self" become pid 0, which has no stat file and so counts as gone; only numbered
        // entries can match.
        if (cmdline && cmdline->find(arg) != std::string::npos &&
            !process_gone(std::atoi(e.path().filename().c_str())))
            return true;
    }
    return false;
}

// The game is held at its first step until the session is Running. Otherwise it could print its
// loaded line before there was a Running state to leave, and the expected order of states would
// depend on timing.
TEST(GameProcess, OutputLinesReachTheLogAndTheWindowAndTheStateGoesIdleOnceLoaded) {
    testing::ScopedRecordingWindow window;
    testing::LogCapture logs;
    testing::TempDir dir("game-process");
    const auto go = dir / "go";
    auto b = scripted({"wait-file:" + go.string(), "crlf:first line", "out:", "err:[main/WARN]: careful",
                       "out:Setting user: Steve", "out:after loaded", "tail:no line feed"});
    const std::string id = "inst-output";

    const auto pid = b.launch(id);
    EXPECT_GT(pid, 0u);
    ASSERT_TRUE(b.child);
    // The pipeline marks the session Running once the process runs.
    runtime::spawn(change_state(id, GameState::Running)).wait();
    EXPECT_EQ(game_state(id), GameState::Running);
    // Creating the file releases the game, so this has to come after the state change above.
    std::ofstream(go).put('x');

    EXPECT_TRUE(wait_for_exit(b).success());
    // This text is the last on standard output and has no line feed, so it arrives only if the
    // unfinished rest is passed on when the stream ends.
    ASSERT_TRUE(wait_for_line(*window, "no line feed"));
    const auto lines = game_log(*window);
    // Searched one by one rather than compared as a list, since the two streams have no fixed
    // order between them. "first line" was sent with CR LF and must arrive without the CR; the
    // empty line must arrive too.
    for (const std::string expected : {"first line", "", "[main/WARN]: careful", "Setting user: Steve", "after loaded"})
        EXPECT_NE(std::ranges::find(lines, expected), lines.end()) << expected;
    // The five lines above and the tail: nothing is sent twice, and the empty line is not dropped.
    EXPECT_EQ(lines.size(), 6u);

    // The exit that follows the loaded line must not add a second Idle.
    EXPECT_EQ(states_of(*window, id), (std::vector<std::string>{"Running", "Idle"}));
    // Going Idle removes the installation's entry, so the lookup yields nothing rather than Idle.
    EXPECT_FALSE(game_state(id));
    EXPECT_EQ(logs.matching("[game stdout] first line").size(), 1u);
    EXPECT_EQ(logs.matching("[game stderr] [main/WARN]: careful").size(), 1u);
    EXPECT_EQ(logs.matching("[game stdout] no line feed").size(), 1u);
}

// Runs every case as a real process, then feeds its exit status and the lines collected on the way
// to the crash check and the message builder.
TEST(GameProcess, CrashClassificationAndErrorTexts) {
    testing::ScopedRecordingWindow window;
    struct Case {
        std::string name;
        std::vector<std::string> script;
        bool crash;
        std::string message;  // when crash
    };
    // The last step of every script must be the one that ends the game, because the marker lines
    // are inserted just before it. In the conflict case the alpha line is sent twice but shown
    // once, without its leading dashes; in the start failure case the line with a log-level prefix
    // stays out of the message.
    const std::vector<Case> cases{
        {"orderly exit", {"out:[Render thread/INFO]: Stopping!", "exit:0"}, false, ""},
        {"exit 0 after a failure line", {"err:Exception in thread main java.lang.NoClassDefFoundError: x", "exit:0"}, false, ""},
        {"exit 1 after the stop line", {"out:[Server thread/INFO]: Stopping worker threads", "exit:1"}, false, ""},
        {"plain exit 1", {"out:[main/INFO]: nothing to see", "exit:1"}, true, "Игра аварийно завершилась (код выхода: 1)."},
        {"signal", {"out:about to die", "signal:KILL"}, true, "Игра аварийно завершилась (код выхода: неизвестен)."},
        {"start failure",
         {"out:[main/INFO]: ClassNotFoundException in a log-level line", "err:Error: Could not find or load main class x.Y",
          "err:Caused by: java.lang.ClassNotFoundException: x.Y", "exit:1"},
         true,
         "Игра не смогла запуститься (код выхода: 1):\n\nError: Could not find or load main class x.Y\n"
         "Caused by: java.lang.ClassNotFoundException: x.Y"},
        {"conflict lines win over failure lines",
         {"err:  - Mod alpha requires version 2.0 of beta", "err:\t-- Mod gamma is incompatible with delta",
          "err:  - Mod alpha requires version 2.0 of beta", "out:Unable to launch", "exit:255"},
         true,
         "Моды несовместимы друг с другом, игра не запустилась:\n\nMod alpha requires version 2.0 of beta\n"
         "Mod gamma is incompatible with delta"},
    };
    // All cases share one window, so the number sets their markers apart: the first waits for
    // end-out-0, the second for end-out-1, and an earlier case's marker cannot satisfy a later
    // wait.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = c.script;
        // Both streams end with a marker line, so the readers are known to be done.
        const auto end_out = "end-out-" + std::to_string(n), end_err = "end-err-" + std::to_string(n);
        // Placed before the final step, since nothing after an exit or a signal would be printed.
        script.insert(script.end() - 1, {"out:" + end_out, "err:" + end_err});
        auto b = scripted(script);
        b.launch("inst-crash-" + std::to_string(n++));
        const auto status = wait_for_exit(b);
        ASSERT_TRUE(wait_for_line(*window, end_out));
        ASSERT_TRUE(wait_for_line(*window, end_err));
        if (c.name == "signal") { EXPECT_EQ(status.signal(), SIGKILL); }
        // stopping_seen is filled from the output, so it may be read only after the markers have
        // arrived; the same goes for the two line collections below. This flag is why an exit code
        // of 1 after a stop line is no crash.
        const bool crash = launch::is_crash(status, b.stopping_seen->load());
        EXPECT_EQ(crash, c.crash);
        if (crash) {
            EXPECT_EQ(launch::crash_message(status, launch::snapshot(*b.mod_conflict_lines),
                                            launch::snapshot(*b.start_failure_lines)),
                      c.message);
        }
    }
}

// Here the error text comes from Java itself and not from a script, which checks the failure
// markers against real wording.
TEST(GameProcess, RealJavaWithoutTheMainClassIsAStartFailure) {
    testing::ScopedRecordingWindow window;
    auto b = scripted({}, "net.example.NoSuchMain");
    b.launch("inst-no-main");
    const auto status = wait_for_exit(b);
    EXPECT_EQ(status.code(), 1);
    // The process may be reaped before its standard error has been read, so the test waits for a
    // collected line before building the message.
    ASSERT_TRUE(wait_until([&] { return !launch::snapshot(*b.start_failure_lines).empty(); }));
    const auto message =
        launch::crash_message(status, launch::snapshot(*b.mod_conflict_lines), launch::snapshot(*b.start_failure_lines));
    EXPECT_TRUE(message.starts_with("Игра не смогла запуститься (код выхода: 1):\n\n")) << message;
    EXPECT_NE(message.find("Could not find or load main class net.example.NoSuchMain"), std::string::npos) << message;
}

TEST(GameProcess, CollectMatchingKeepsFiveDistinctTrimmedLines) {
    SharedLines lines;
    const auto markers = launch::MOD_CONFLICT_MARKERS;
    launch::collect_matching(lines, markers, "nothing here");
    launch::collect_matching(lines, markers, "  - a requires version 1  ");
    launch::collect_matching(lines, markers, "a requires version 1");  // the same text once trimmed
    // Adds b2 to b6. With the line kept above that makes six distinct candidates, so b6 is the one
    // left out.
    for (int i = 2; i <= 6; ++i) launch::collect_matching(lines, markers, "-b" + std::to_string(i) + " is incompatible with c");
    EXPECT_EQ(lines.lines, (std::vector<std::string>{"a requires version 1", "b2 is incompatible with c",
                                                     "b3 is incompatible with c", "b4 is incompatible with c",
                                                     "b5 is incompatible with c"}));
}

// The token is sent through the game's arguments and through its output, alone and inside a longer
// secret, and must appear neither in a log record nor in a window line.
TEST(GameProcess, SecretsAreMaskedInTheWrapperLineAndTheGameOutput) {
    testing::ScopedRecordingWindow window;
    testing::LogCapture logs;
    const std::string token = "tok-SECRET-0123456789";
    const std::string session = "token:" + token + ":0f0f0f0f-1111-2222-3333-444444444444";
    auto b = scripted({"out:echo " + token, "out:session " + session, "out:--accessToken", "out:" + token});
    // The script has four steps, so four from the end is right after the main class: the flag and
    // token come before the steps in both copies of the call.
    b.command_line.insert(b.command_line.end() - 4, {"--accessToken", token});
    b.command.args.insert(b.command.args.end() - 4, {"--accessToken", token});
    // The session value contains the token. The last check expects "session [Filtered]", so the
    // longer secret has to be masked as a whole; masking the token first would leave
    // "token:[Filtered]:0f0f..." behind.
    b.secrets = {token, session};
    b.apply_wrapper_command("exec");
    b.launch("inst-secret");
    EXPECT_TRUE(wait_for_exit(b).success());
    // The script's last line is the bare token, so a line that is nothing but the mask means the
    // three lines before it have arrived as well.
    ASSERT_TRUE(wait_for_line(*window, "[Filtered]"));
    for (const auto& r : logs.records()) {
        EXPECT_EQ(r.message.find(token), std::string::npos) << r.message;
    }
    for (const auto& l : game_log(*window)) EXPECT_EQ(l.find(token), std::string::npos) << l;
    ASSERT_EQ(logs.matching("Applying wrapper command: exec ").size(), 1u);
    // The mask stands in single quotes because the wrapper quotes each word, the secret one
    // included.
    EXPECT_NE(logs.matching("Applying wrapper command: exec ")[0].message.find("'[Filtered]'"), std::string::npos);
    EXPECT_TRUE(wait_for_line(*window, "session [Filtered]"));
}

// First a blank and an absent wrapper, which must leave the command as it was, then a real one,
// whose result is run to see which arguments reach the game.
TEST(GameProcess, TheWrapperQuotesEveryWordAndABlankWrapperChangesNothing) {
    testing::ScopedRecordingWindow window;
    auto plain = scripted({});
    const auto before = plain.command;
    plain.apply_wrapper_command("   \t");
    EXPECT_EQ(plain.command.program, before.program);
    EXPECT_EQ(plain.command.args, before.args);
    plain.apply_wrapper_command(std::nullopt);
    EXPECT_EQ(plain.command.args, before.args);

    // Each argument holds something a shell would split, expand or strip: a space, a single quote,
    // a variable, backticks, double quotes, a backslash. They come back unchanged only if every
    // word is quoted.
    auto b = scripted({"a b", "it's", "$HOME", "`x`", "\"q\"", "back\\slash"}, "FakeGame");
    b.apply_wrapper_command("env WRAPPED=yes");
    EXPECT_EQ(b.command.program, "sh");
    // The whole wrapped call is one string for the shell, so just -c and that string remain as
    // arguments.
    ASSERT_EQ(b.command.args.size(), 2u);
    EXPECT_EQ(b.command.args[0], "-c");
    EXPECT_EQ(b.command.working_dir, b.working_dir);
    EXPECT_EQ(b.java_path, kJava);  // the unwrapped values stay
    EXPECT_EQ(b.command_line.front(), kJava);
    b.launch("inst-wrapper");
    EXPECT_TRUE(wait_for_exit(b).success());
    // This is the last argument printed, and one stream keeps its order, so the other arg= lines
    // are there by now.
    ASSERT_TRUE(wait_for_line(*window, "arg=back\\slash"));
    const auto lines = game_log(*window);
    std::vector<std::string> args;
    for (const auto& l : lines)
        if (l.starts_with("arg=")) args.push_back(l.substr(4));
    EXPECT_EQ(args, (std::vector<std::string>{"a b", "it's", "$HOME", "`x`", "\"q\"", "back\\slash"}));
}

TEST(GameProcess, UserCommandsSeeTheInstallationVariablesAndRunNothingElse) {
    testing::TempDir dir("user-command");
    auto b = scripted({"out:x"});
    // Replaced by a fixed line so that the expected INST_JAVA_ARGS can be written out. Nothing is
    // launched from it; it only feeds the variables.
    b.command_line = {kJava, "-Xmx2G", "-cp", "a b.jar", "--accessToken", "tok-secret-42"};
    installation::model::Installation inst;
    inst.id = "inst-cmd";
    // The name carries a command substitution, backticks and quotes. Were it pasted into the shell
    // text instead of passed as a variable, the touch would run and leave the file the test looks
    // for.
    inst.name = "My $(touch " + (dir / "pwned").string() + ") `x` \"pack\"";
    inst.version = "1.20.1";
    inst.game_directory = (dir / "game").string();
    inst.launch_directory = (dir / "run").string();

    // A nonzero exit is returned as a result and does not throw, and the two streams are kept
    // apart.
    const auto out = runtime::spawn(b.run_command(inst, "env; echo to-stderr >&2; exit 3")).wait();
    EXPECT_EQ(out.exit_status, 3);
    EXPECT_EQ(out.stderr_bytes, "to-stderr\n");
    std::map<std::string, std::string> env;
    std::istringstream in(out.stdout_bytes);
    // Splits at the first equals sign only, so a value may contain more of them.
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    EXPECT_EQ(env["INST_NAME"], inst.name);
    EXPECT_EQ(env["INST_ID"], "inst-cmd");
    EXPECT_EQ(env["INST_DIR"], (dir / "game").string());
    EXPECT_EQ(env["INST_MC_DIR"], (dir / "run").string());
    EXPECT_EQ(env["INST_JAVA"], kJava);
    EXPECT_EQ(env["INST_VERSION"], "1.20.1");
    // Words are joined with single spaces and not quoted, so "a b.jar" appears as it is. The token
    // is masked although this test sets no secrets: the flag before it is enough.
    EXPECT_EQ(env["INST_JAVA_ARGS"], kJava + " -Xmx2G -cp a b.jar --accessToken [Filtered]");
    EXPECT_TRUE(env.contains("HOME"));  // the launcher's environment is inherited
    EXPECT_FALSE(fs::exists(dir / "pwned"));

    // The shell expands the variables itself and does not evaluate their values again, so the name
    // comes back letter for letter.
    const auto expanded = runtime::spawn(b.run_command(inst, "printf '%s|%s' \"$INST_JAVA\" \"$INST_NAME\"")).wait();
    EXPECT_EQ(expanded.stdout_bytes, kJava + "|" + inst.name);
    EXPECT_EQ(expanded.exit_status, 0);
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(GameProcess, DroppingTheProcessKillsTheGame) {
    testing::ScopedRecordingWindow window;
    auto b = scripted({"out:started", "sleep:600000"});
    const auto pid = static_cast<pid_t>(b.launch("inst-stop"));
    // Waits until the game runs its own code, so that the later check sees a running game killed
    // and not a start that never got that far.
    ASSERT_TRUE(wait_for_line(*window, "started"));
    EXPECT_FALSE(process_gone(pid));
    // Stopping a launch drops its bootstrap and with it the process.
    b.child.reset();
    // The kill and the reaping take a moment after the reset, hence a wait instead of a single
    // check.
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
}

TEST(GameProcess, StartFailuresAndAMissingWindow) {
    testing::LogCapture logs;
    {
        testing::ScopedRecordingWindow window;
        auto b = scripted({});
        // Only the spawned program is changed; java_path still names the real Java. The error
        // therefore has to come from the spawn itself.
        b.command.program = "/nonexistent/bin/java";
        try {
            b.launch("inst-nojava");
            FAIL() << "launched";
        } catch (const error::ClientBootstrapError& e) {
            // The caller gets only the general text; the cause goes to the log, which is checked
            // next.
            EXPECT_EQ(e.kind(), error::ClientBootstrapError::Kind::UnknownError);
            EXPECT_STREQ(e.what(), "An unexpected error has occurred.");
        }
        EXPECT_EQ(logs.matching("the Java executable could not be found, please verify that your Java file exists").size(),
                  1u);
        EXPECT_FALSE(b.child);
    }
    // No main window: the process just started is killed again.
    ASSERT_FALSE(util::window::has_main_window());
    // The pid keeps the marker from matching a game started by another run of these tests on the
    // same machine. It is passed as an output step, so it is part of the game's command line.
    const std::string marker = "wrenfold-no-window-" + std::to_string(::getpid());
    auto b = scripted({"out:" + marker, "sleep:600000"});
    try {
        b.launch("inst-nowindow");
        FAIL() << "launched";
    } catch (const error::ClientBootstrapError& e) {
        EXPECT_STREQ(e.what(), "Required data is missing: main window");
    }
    EXPECT_FALSE(b.child);
    // The spawn returned only once the game ran its own program, so a game
    // that survived the refusal would show its marker: none may.
    EXPECT_TRUE(wait_until([&] { return !process_with_argument(marker); }));
}

// The hosted lobby of "inst-lan" hears only the game's own announcement on
// standard output; its tunnel address is refused before anything is sent.
runtime::awaitable<void> host_lan_lobby(bool hosted) {
    auto coop = co_await coop::COOP.lock();
    // The tasks of an earlier lobby are stopped before the lobby is destroyed. The lock is held
    // throughout, so nobody else taking it sees a half-changed state.
    if (coop->lobby) coop->lobby->stop_tasks();
    coop->lobby.reset();
    if (!hosted) co_return;
    coop::ActiveLobby lobby;
    lobby.role = coop::CoopRole::hosting("TOKEN", "wss://relay.invalid/tunnel/s");
    lobby.session_id = "sesslan";
    lobby.installation_id = "inst-lan";
    coop->lobby = std::move(lobby);
}

// Each stream announces a different port, so the port in the log tells which stream was listened
// to: 25565 from standard output counts, 4444 from standard error does not.
TEST(GameProcess, LanAnnouncementsOnStandardOutputOnlyReachCoop) {
    testing::ScopedRecordingWindow window;
    testing::LogCapture logs;
    runtime::spawn(host_lan_lobby(true)).wait();
    auto b = scripted({"err:[12:00:00] [Server thread/INFO]: Published LAN server on port 4444",
                       "out:[12:00:01] [Server thread/INFO]: Started serving on 25565", "out:end"});
    b.launch("inst-lan");
    EXPECT_TRUE(wait_for_exit(b).success());
    ASSERT_TRUE(wait_for_line(*window, "end"));
    // The detection may be logged after the line has reached the window, so it gets a wait of its
    // own.
    EXPECT_TRUE(wait_until([&] { return !logs.matching("coop: LAN world detected on port 25565").empty(); }));
    EXPECT_TRUE(logs.matching("LAN world detected on port 4444").empty());
    // The lobby is global, so it is removed again before other tests run in this process.
    runtime::spawn(host_lan_lobby(false)).wait();
}

// Three launches at once: one silent (Idle by the timer after 15 s), one that
// loads through standard error at once, one that ends before its timer and
// whose installation has meanwhile begun a new launch.
TEST(GameProcess, LoadedTimerForcesIdleOnceAndNeverTouchesALaterSession) {
    testing::ScopedRecordingWindow window;
    testing::LogCapture logs;
    // Launched first so that its timer is due before the silent game's. Once the silent game has
    // gone Idle by timeout, this one's moment has passed too, and the checks at the end mean
    // something.
    auto ended = scripted({"exit:1"});
    ended.launch("inst-ended");
    EXPECT_EQ(wait_for_exit(ended).code(), 1);
    // The installation's next launch is preparing when the old timer fires.
    runtime::spawn(change_state("inst-ended", GameState::Downloading)).wait();

    auto silent = scripted({"sleep:600000"});
    auto stderr_loaded = scripted({"err:[LWJGL] LWJGL Version 3.3.1 build 7", "sleep:600000"});
    silent.launch("inst-silent");
    runtime::spawn(change_state("inst-silent", GameState::Running)).wait();
    stderr_loaded.launch("inst-lwjgl");
    runtime::spawn(change_state("inst-lwjgl", GameState::Running)).wait();

    EXPECT_TRUE(wait_until([&] { return states_of(*window, "inst-lwjgl").size() == 2; }));
    EXPECT_EQ(states_of(*window, "inst-lwjgl"), (std::vector<std::string>{"Running", "Idle"}));
    // No timeout has been logged yet, so this Idle came from the loaded line on standard error and
    // not from the timer.
    EXPECT_TRUE(logs.matching("Game loaded timeout reached").empty());

    // Has a longer bound than the default, since this wait includes the timer itself.
    EXPECT_TRUE(wait_until([&] { return states_of(*window, "inst-silent").size() == 2; }, 90s));
    EXPECT_EQ(states_of(*window, "inst-silent"), (std::vector<std::string>{"Running", "Idle"}));
    // Exactly one over all three launches: the timers of the loaded game and of the ended one
    // forced nothing.
    EXPECT_EQ(logs.matching("Game loaded timeout reached, forcing state to Idle").size(), 1u);
    EXPECT_EQ(states_of(*window, "inst-lwjgl"), (std::vector<std::string>{"Running", "Idle"}));
    EXPECT_EQ(game_state("inst-ended"), GameState::Downloading);
    // The launch itself reports no state, so the only entry is the Downloading set by this test;
    // an Idle after it would mean the old timer had touched the new launch.
    EXPECT_EQ(states_of(*window, "inst-ended"), (std::vector<std::string>{"Downloading"}));
    // States outlive the test, so the entry is cleared.
    runtime::spawn(change_state("inst-ended", GameState::Idle)).wait();
}

TEST(GameProcess, AGameThatEndsUnloadedEndsItsLaunchStateOnceAndLeavesALaterLaunchAlone) {
    testing::ScopedRecordingWindow window;
    // Waits for the exit but does not call game_ended, so each case can first arrange the state in
    // which the end is reported.
    const auto run_to_exit = [](ClientBootstrap& b, const std::string& id) {
        b.launch(id);
        runtime::spawn(change_state(id, GameState::Running)).wait();
        (void)wait_for_exit(b);
    };
    auto unloaded = scripted({"out:Booting", "exit:0"});
    run_to_exit(unloaded, "inst-unloaded");
    runtime::spawn(unloaded.game_ended()).wait();
    // The second report finds the launch already ended and must add no further Idle.
    runtime::spawn(unloaded.game_ended()).wait();
    EXPECT_EQ(states_of(*window, "inst-unloaded"), (std::vector<std::string>{"Running", "Idle"}));
    EXPECT_FALSE(game_state("inst-unloaded"));

    // The installation's next launch is already preparing when the game ends.
    auto replaced = scripted({"exit:0"});
    run_to_exit(replaced, "inst-replaced");
    runtime::spawn(change_state("inst-replaced", GameState::Downloading)).wait();
    // The state now belongs to the next launch. Ending the old game must leave it at Downloading,
    // or the installation would look idle while it prepares.
    runtime::spawn(replaced.game_ended()).wait();
    EXPECT_EQ(game_state("inst-replaced"), GameState::Downloading);
    runtime::spawn(change_state("inst-replaced", GameState::Idle)).wait();

    // A game that had loaded went Idle then; its end adds nothing.
    auto loaded = scripted({"err:[LWJGL] LWJGL Version 3.3.1 build 7", "sleep:600000"});
    loaded.launch("inst-loaded");
    runtime::spawn(change_state("inst-loaded", GameState::Running)).wait();
    // The Idle from loading has to be there before the kill; otherwise the later check could not
    // tell it from one caused by the end.
    EXPECT_TRUE(wait_until([&] { return states_of(*window, "inst-loaded").size() == 2; }));
    loaded.child.reset();  // kills the game
    runtime::spawn(loaded.game_ended()).wait();
    EXPECT_EQ(states_of(*window, "inst-loaded"), (std::vector<std::string>{"Running", "Idle"}));
}

}  // namespace
}  // namespace wrenfold::game::bootstrap
