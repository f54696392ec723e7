// Starting the game process of a launch, its output readers and loaded timer,
// the user's own shell commands and the wrapper command.

#include <atomic>
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "coop/lan_port.hpp"
#include "game/bootstrap/client_bootstrap.hpp"
#include "game/bootstrap/error.hpp"
#include "game/bootstrap/launch_output.hpp"
#include "game/launch_state.hpp"
#include "game/output.hpp"
#include "platform/log.hpp"
#include "platform/process/child.hpp"
#include "platform/process/shell.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/text.hpp"
#include "platform/unicode/unicode.hpp"
#include "util/window/window.hpp"

namespace wrenfold::game::bootstrap {

namespace {

using error::ClientBootstrapError;
using Clock = std::chrono::steady_clock;

// Used twice: by the timer, and by the stdout reader, which takes a line this long after the start
// as proof of a loaded game.
constexpr auto kLoadedTimeout = std::chrono::seconds(15);

std::shared_ptr<spdlog::logger> logger() {
    return log::get("game::bootstrap");
}

// The launch generation of each installation: a reader or timer of an
// earlier launch never moves a later launch's state.
sync::Guarded<std::map<std::string, std::uint64_t, std::less<>>> g_generations;

// A new id starts from 0 in the map, so its first launch gets generation 1. The increment happens
// under the lock, so two launches never share a number.
std::uint64_t next_generation(const std::string& installation_id) {
    return ++(*g_generations.lock())[installation_id];
}

std::uint64_t current_generation(std::string_view installation_id) {
    const auto generations = g_generations.lock();
    const auto it = generations->find(installation_id);
    // 0 means never launched and equals no generation that next_generation hands out.
    return it == generations->end() ? 0 : it->second;
}

}  // namespace

// What the two readers, the timer and the end of one launch share.
struct LaunchSession {
    std::string installation_id;
    std::uint64_t generation = 0;
    Clock::time_point started;
    // Gathered once at launch, longest first, and only read afterwards, so both readers can use it
    // without a lock.
    std::vector<std::string> secrets;
    // These three are shared with the ClientBootstrap, which can thus see what the readers found.
    std::shared_ptr<SharedLines> mod_conflict_lines;
    std::shared_ptr<SharedLines> start_failure_lines;
    std::shared_ptr<std::atomic<bool>> stopping_seen;
    // Whoever exchanges this to true first owns the move to Idle: a reader, the timer or
    // game_ended. The others see true and leave the state alone.
    std::atomic<bool> loaded{false};
    // Starts at 2, for stdout and stderr, and each reader takes one off when it ends. At 0 the
    // game no longer writes, and the timer must not act for it.
    std::atomic<int> open_streams{2};

    // Still the installation's latest launch, and its game still writes:
    // only then may it move the state.
    bool current() const {
        return open_streams.load() > 0 && current_generation(installation_id) == generation;
    }
};

namespace {

// The launch's one move to Idle once the game has loaded.
// By reference: the caller's frame keeps the session, and g++ 12 destroys
// temporaries of a co_await expression twice.
runtime::awaitable<void> mark_loaded(LaunchSession& session) {
    // The exchange comes before the suspension below, so two callers at once cannot both change
    // the state.
    if (session.loaded.exchange(true)) co_return;
    if (!session.current()) co_return;
    // change_state gets its own string, so the session's id stays intact for the readers and the
    // timer.
    std::string id = session.installation_id;
    co_await change_state(std::move(id), GameState::Idle);
}

runtime::awaitable<void> read_output(std::shared_ptr<LaunchSession> session, process::PipeReader reader,
                                    bool is_stdout) {
    const auto log = logger();
    for (;;) {
        std::optional<std::string> raw;
        try {
            raw = co_await reader.read_line();
        } catch (const std::exception& e) {
            // A failed read ends this reader like the end of the stream does, so the count below
            // still goes down.
            log->warn("Failed to read game output: {}", e.what());
            break;
        }
        if (!raw) break;
        while (!raw->empty() && (raw->back() == '\n' || raw->back() == '\r')) raw->pop_back();
        // Masked before anything else uses the line: the log, the console output and the collected
        // crash lines all get this text, never the raw one.
        const std::string line = launch::mask(text::lossy_utf8(*raw), session->secrets);

        if (is_stdout)
            log->info("[game stdout] {}", line);
        else
            log->info("[game stderr] {}", line);
        output::add_line(session->installation_id, line);
        launch::collect_matching(*session->mod_conflict_lines, launch::MOD_CONFLICT_MARKERS, line);
        // A line logged at WARN or lower that merely mentions ClassNotFoundException is no start
        // failure, so it is passed over. A bare stack trace or an ERROR line is still collected.
        // Mod conflicts above have no such filter.
        if (!launch::contains_any(line, launch::LOG_LEVEL_TAGS))
            launch::collect_matching(*session->start_failure_lines, launch::START_FAILURE_MARKERS, line);
        // Once set, it makes is_crash answer false even for a non-zero exit code.
        if (launch::contains_any(line, launch::STOPPING_MARKERS)) session->stopping_seen->store(true);
        if (is_stdout) {
            // Spawned on its own, so the hook cannot hold up the reading of further output.
            if (const auto port = coop::parse_lan_port(line))
                runtime::spawn(coop::on_lan_port_detected(session->installation_id, *port))
                    .detach("coop", "LAN port hook failed: {}");
        }
        if (!session->loaded.load()) {
            const bool loaded = is_stdout ? launch::contains_any(line, launch::STDOUT_LOADED_MARKERS) ||
                                                Clock::now() - session->started >= kLoadedTimeout
                                          : launch::contains_any(line, launch::STDERR_LOADED_MARKERS);
            if (loaded) co_await mark_loaded(*session);
        }
    }
    // Comes after the last possible mark_loaded of this reader, so its own stream still counts as
    // open in current().
    session->open_streams.fetch_sub(1);
}

runtime::awaitable<void> loaded_timer(std::shared_ptr<LaunchSession> session) {
    co_await runtime::sleep_for(kLoadedTimeout);
    // Checked here as well as in mark_loaded, so the message below is not logged for a game that
    // has loaded, ended or been launched again.
    if (session->loaded.load() || !session->current()) co_return;
    logger()->info("Game loaded timeout reached, forcing state to Idle");
    co_await mark_loaded(*session);
}

}  // namespace

std::uint32_t ClientBootstrap::launch(const std::string& installation_id) {
    const auto log = logger();
    std::optional<process::Child> started;
    try {
        // Until the child is moved into the member below, any exception drops `started`, and
        // kill_on_drop ends the game with it.
        started.emplace(process::Child::spawn(
            command, {.in = process::Stdio::Inherit, .out = process::Stdio::Pipe, .err = process::Stdio::Pipe,
                      .kill_on_drop = true}));
    } catch (const process::SpawnError& e) {
        // ENOENT gets its own log text; the caller receives the same unknown error in both cases,
        // so the cause is found only in the log.
        if (e.code() == ENOENT)
            log->error(
                "An error occurred while launching the game: the Java executable could not be found, please "
                "verify that your Java file exists {}",
                e.debug());
        else
            log->error("An error occurred while launching the game {}", e.debug());
        throw ClientBootstrapError::unknown();
    }
    auto live = std::make_shared<LaunchSession>();
    live->installation_id = installation_id;
    // Taken only after the spawn succeeded: a failed start leaves the readers and timer of an
    // earlier launch in charge of the state.
    live->generation = next_generation(installation_id);
    live->started = Clock::now();
    live->secrets = launch::secrets_of(*this);
    live->mod_conflict_lines = mod_conflict_lines;
    live->start_failure_lines = start_failure_lines;
    live->stopping_seen = stopping_seen;

    // Both pipes are taken out before `started` is moved away; from then on the readers own them.
    process::PipeReader out(started->take_stdout());
    process::PipeReader err(started->take_stderr());
    // Without a window nobody would see the game; `started` is dropped and so killed.
    if (!util::window::has_main_window()) throw ClientBootstrapError::missing_data("main window");
    runtime::spawn(read_output(live, std::move(out), true)).detach("game::bootstrap", "Game output reader failed: {}");
    runtime::spawn(read_output(live, std::move(err), false)).detach("game::bootstrap", "Game output reader failed: {}");
    runtime::spawn(loaded_timer(live)).detach("game::bootstrap", "Game loaded timer failed: {}");

    const auto pid = started->id();
    if (!pid) throw ClientBootstrapError::missing_data("process id");
    output::game_started(installation_id);
    child.reset();
    child = std::make_shared<process::Child>(std::move(*started));
    // Set last, so game_ended finds a session only for a launch that got through every step above.
    session = std::move(live);
    return *pid;
}

runtime::awaitable<void> ClientBootstrap::game_ended() {
    // Without a session nothing was launched. Otherwise the exchange claims the move to Idle,
    // which turns a later mark_loaded into a no-op.
    if (!session || session->loaded.exchange(true)) co_return;
    const std::string& id = session->installation_id;
    // A newer launch owns the state if the generation has moved on, and a state other than Running
    // has been set elsewhere and is left as it is.
    if (current_generation(id) != session->generation || game_state(id) != GameState::Running) co_return;
    logger()->info("Game exited before it had loaded");
    std::string state_id = id;
    co_await change_state(std::move(state_id), GameState::Idle);
}

void ClientBootstrap::apply_wrapper_command(const std::optional<std::string>& wrapper) {
    // A missing or blank wrapper keeps the command as it was built.
    if (!wrapper || unicode::trim(*wrapper).empty()) return;
    // The wrapper goes in unquoted, so the shell splits it and expands it; the game's own words
    // are quoted. With the wrapper "nice -n 5", a path with a blank in it still arrives as one
    // argument.
    std::string line = *wrapper;
    for (const auto& word : command_line) {
        line += ' ';
        line += process::shell_quote(word);
    }
    logger()->info("Applying wrapper command: {}", launch::mask(line, launch::secrets_of(*this)));
    // Only `command` is replaced. `command_line` keeps the unwrapped words, which secrets_of and
    // run_command go on reading.
    command = process::Command{
        .program = "sh",
        .args = {"-c", std::move(line)},
        .working_dir = working_dir,
        .env = {{"FORMAT_MESSAGES_PATTERN_DISABLE_LOOKUPS", "true"}},
    };
}

runtime::awaitable<CommandOutput> ClientBootstrap::run_command(installation::model::Installation installation,
                                                               std::string command_text) const {
    // Everything is copied before the first suspension: the shell may outlive this bootstrap.
    const auto secrets = launch::secrets_of(*this);
    std::vector<std::string> args;
    // The command's environment gets the arguments with their secrets masked, so the word after
    // "--accessToken" reads "[Filtered]".
    for (const auto& word : command_line) args.push_back(launch::mask(word, secrets));
    process::Command cmd{
        .program = "sh",
        .args = {"-c", std::move(command_text)},
        .working_dir = {},
        .env =
            {
                {"INST_NAME", installation.name},
                {"INST_ID", installation.id},
                {"INST_DIR", text::display(installation.game_directory_path())},
                {"INST_JAVA", java_path},
                {"INST_VERSION", installation.version},
                {"INST_MC_DIR", text::display(installation.launch_directory_path())},
                {"INST_JAVA_ARGS", fmt::format("{}", fmt::join(args, " "))},
            },
    };
    // Standard input is null, so a command that reads from it sees the end of input instead of
    // waiting.
    auto child = process::Child::spawn(
        cmd, {.in = process::Stdio::Null, .out = process::Stdio::Pipe, .err = process::Stdio::Pipe});
    auto output = co_await child.wait_with_output();
    // A failing command does not throw for its exit status; the caller has to look at exit_status.
    co_return CommandOutput{
        .exit_status = output.status.shell_code(),
        .stdout_bytes = std::move(output.stdout_bytes),
        .stderr_bytes = std::move(output.stderr_bytes),
    };
}

}  // namespace wrenfold::game::bootstrap
