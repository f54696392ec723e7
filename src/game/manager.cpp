/*
 * Takes an installation through one whole game session: folders, downloads, profiler, process
 * start, the wait for the game, and the work after its end. GameManager::run calls the helpers as
 * steps in a fixed order; prepare_profiler, for one, edits the Java arguments that build_command
 * then copies. The ClientBootstrap made midway starts the process, moves into the manager before
 * the wait, and gives the steps after the game its captured lines and stop flag. Failed downloads
 * or a failed wait end the launch with a ClientBootstrapError, while a failed user command or
 * VisualVM attach is logged and the session goes on.
 */
#include "game/manager.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "coop/lobby.hpp"
#include "discord/discord.hpp"
#include "game/bootstrap/error.hpp"
#include "game/bootstrap/launch_output.hpp"
#include "game/console.hpp"
#include "game/downloader/client_downloader.hpp"
#include "game/downloader/error.hpp"
#include "game/downloader/modloader/optifine_downloader.hpp"
#include "game/downloader/reporter.hpp"
#include "installation/snapshot/session_note.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/json/writer.hpp"
#include "platform/log.hpp"
#include "platform/process/child.hpp"
#include "platform/process/shell.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/task.hpp"
#include "platform/text.hpp"
#include "platform/unicode/unicode.hpp"
#include "util/window/window.hpp"

namespace wrenfold::game {

namespace fs = std::filesystem;
using bootstrap::ClientBootstrap;
using bootstrap::error::ClientBootstrapError;
using downloader::client_downloader::ClientDownloader;
using downloader::error::ClientDownloaderError;
using installation::model::LoaderType;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("game"); }

// Inside a catch of a download step: its failure as the launch reports it,
// logged as "<what>: <details>" unless `what` is empty; cancellation passes.
[[noreturn]] void rethrow_download_failure(std::string_view what) {
    // A bare throw with no exception being handled ends the program, which is why this may only be
    // called inside a catch. Here it passes the cancellation on with its own type, so the code
    // further up still recognizes it.
    if (runtime::is_cancellation(std::current_exception())) throw;
    try {
        // Throwing again inside a try lets the handlers below sort the failure by its type. What
        // is not a std::exception matches neither of them and leaves unchanged.
        throw;
    } catch (const ClientDownloaderError& e) {
        if (!what.empty()) logger()->error("{}: {}", what, e.debug());
        throw ClientBootstrapError::client_downloader(e.what(), e.debug(), e.error_class()).about(e.subject());
    } catch (const std::exception& e) {
        if (!what.empty()) logger()->error("{}: {}", what, e.what());
        // Other exceptions have no debug form, so the quoted message takes its place, and the
        // class and subject are worked out from the exception itself.
        throw ClientBootstrapError::client_downloader(e.what(), text::quoted(std::string_view(e.what())), classify(e))
            .about(subject_of(std::current_exception()));
    }
}

// An empty string logs as "Some()" and an absent value as "None", so the two stay apart in the
// log.
std::string optional_debug(const std::optional<std::string>& value) {
    return value ? fmt::format("Some({})", *value) : "None";
}

// One JVM option as the word splitting of the JVM-argument text reads it back.
std::string as_jvm_word(const std::string& option) {
    // An empty option is not plain either, since unquoted it would vanish when the text is split.
    // For example, -Xmx2G passes unchanged, while "-Dx=a b" holds a space and is quoted whole.
    const bool plain = !option.empty() && option.find_first_of(" \t\n'\"\\$`#;&|<>(){}*?[]~") == std::string::npos;
    return plain ? option : process::shell_quote(option);
}

// Each option is quoted before the joining, so a space in the game folder's path does not break
// one option into two.
std::string joined_jfr_options(const fs::path& game_dir) {
    std::string out;
    for (const auto& option : profiler::jfr_args(game_dir)) {
        if (!out.empty()) out += ' ';
        out += as_jvm_word(option);
    }
    return out;
}

// Also runs from a destructor, where an escaping exception would end the program, so a window
// error is dropped here. Without a main window nothing happens.
void restore_main_window() {
    try {
        if (const auto window = wrenfold::util::window::main_window()) window->restore();
    } catch (const std::exception&) {
    }
}

// The main window comes back on every way out of the launch once it was
// hidden, failures and a stopped launch included.
struct HiddenWindow {
    // Set by show_game_running once it has asked the window to hide, and cleared by
    // return_to_launcher when it has settled what becomes of the window.
    bool hidden = false;
    HiddenWindow() = default;
    // A copy would carry the flag along and restore the window a second time, or too early.
    HiddenWindow(const HiddenWindow&) = delete;
    HiddenWindow& operator=(const HiddenWindow&) = delete;
    ~HiddenWindow() {
        if (hidden) restore_main_window();
    }
};

// A failure of the player's command is logged and goes no further, so it stops neither the launch
// nor the end of the session. Only cancellation is thrown on.
runtime::awaitable<void> run_user_command(const ClientBootstrap& bootstrap,
                                          const installation::model::Installation& installation,
                                          const std::string& command) {
    installation::model::Installation copy = installation;
    std::string text = command;
    std::exception_ptr failure;
    try {
        co_await bootstrap.run_command(std::move(copy), std::move(text));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
    logger()->error("Error: {}", error_text(failure));
}

using installation::model::Installation;
using Settings = config::common_config::CommonConfiguration;

// Gives change_state a copy of its own, because run needs the same id again for the later states.
runtime::awaitable<void> enter_state(const std::string& id, GameState state) {
    std::string state_id = id;
    co_await change_state(std::move(state_id), state);
}

// OptiFine is logged as type and patch joined by an underscore: type HD_U with patch I6 reads
// "Some(HD_U_I6)".
void log_launch(const Installation& installation) {
    logger()->info(
        "GameManager::run — name={}, version={}, modloader={}, optifine={}, game_dir={}", installation.name,
        installation.version,
        optional_debug(installation.modloader
                           ? std::optional<std::string>(installation::model::log_form(*installation.modloader))
                           : std::nullopt),
        optional_debug(installation.optifine ? std::optional<std::string>(fmt::format(
                                                   "{}_{}", installation.optifine->type, installation.optifine->patch))
                                             : std::nullopt),
        installation.game_directory_path().string());
}

// `keep` is the file name of the one jar to spare. prepare_game_folder passes the name of the
// chosen build, react_to_end passes none.
runtime::awaitable<void> remove_stale_optifine(const Installation& installation, std::optional<std::string> keep) {
    fs::path dir = installation.game_directory_path() / "mods";
    co_await downloader::modloader::optifine_downloader::remove_stale_optifine_jars(std::move(dir), std::move(keep));
}

// The installation's folders exist, and no OptiFine jar of another build is
// left among its mods.
runtime::awaitable<void> prepare_game_folder(const Installation& installation) {
    // The job works on a copy of the installation, so the blocking thread does not share the
    // caller's object.
    auto create = [inst = installation] { inst.create_files(); };
    try {
        co_await runtime::spawn_blocking(std::move(create));
    } catch (...) {
        const auto failure = std::current_exception();
        if (runtime::is_cancellation(failure)) throw;
        // Whatever its type, a failure to make the folders is reported as an IO error of the
        // launch, with its own class and subject kept.
        throw ClientBootstrapError::io(error_text(failure), classify(failure)).about(subject_of(failure));
    }
    std::optional<std::string> keep;
    // Minecraft 1.20.1 with type HD_U and patch I6 gives "Optifine-1.20.1-HD_U-I6.jar". Without
    // OptiFine in the installation `keep` stays empty.
    if (const auto& optifine = installation.optifine)
        keep = fmt::format("Optifine-{}-{}-{}.jar", optifine->mcversion, optifine->type, optifine->patch);
    co_await remove_stale_optifine(installation, std::move(keep));
}

// The game's own files, or the loader's: its installer brings the vanilla
// files it needs.
runtime::awaitable<void> download_game_or_loader(const Installation& installation,
                                                 const downloader::SharedReporter& reporter) {
    std::string game_version = installation.version;
    fs::path dir = installation.launch_directory_path();
    auto shared = reporter;
    // The vanilla case returns from inside this block, so the code after it can rely on a loader
    // being there.
    if (!installation.modloader) {
        co_await ClientDownloader::download_vanilla_version(std::move(game_version), std::move(dir),
                                                            std::move(shared));
        co_return;
    }
    const auto& loader = *installation.modloader;
    // The build is read without a check because download_game_files has already refused a loader
    // that names none. Another caller would have to make the same check first.
    std::string build = *loader.version;
    // The cases differ only in the function they call. A new LoaderType needs a case of its own,
    // since a value that matches none would return with nothing downloaded.
    switch (loader.type) {
        case LoaderType::Forge:
            co_await ClientDownloader::download_forge_version(std::move(game_version), std::move(build),
                                                              std::move(dir), std::move(shared));
            break;
        case LoaderType::NeoForge:
            co_await ClientDownloader::download_neoforge_version(std::move(game_version), std::move(build),
                                                                 std::move(dir), std::move(shared));
            break;
        case LoaderType::Fabric:
            co_await ClientDownloader::download_fabric_version(std::move(game_version), std::move(build),
                                                               std::move(dir), std::move(shared));
            break;
        case LoaderType::Quilt:
            co_await ClientDownloader::download_quilt_version(std::move(game_version), std::move(build),
                                                              std::move(dir), std::move(shared));
            break;
    }
}

// The values are copied out of the component first because the call consumes its arguments, and
// the installation has to stay whole for the later steps.
runtime::awaitable<void> download_component(const Installation& installation,
                                            const installation::model::Component& component,
                                            const downloader::SharedReporter& reporter) {
    std::string uid = component.uid;
    auto version = component.version;
    auto meta_url = component.meta_url;
    auto shared = reporter;
    fs::path dir = installation.launch_directory_path();
    co_await ClientDownloader::download_component(std::move(uid), std::move(version), std::move(meta_url),
                                                  std::move(shared), std::move(dir));
}

runtime::awaitable<void> download_optifine(const Installation& installation,
                                           const downloader::SharedReporter& reporter) {
    // Requires that the installation has OptiFine; download_game_files returns before this call
    // when it does not.
    auto optifine = *installation.optifine;
    const bool with_loader = installation.modloader.has_value();
    fs::path launch = installation.launch_directory_path();
    fs::path game = installation.game_directory_path();
    auto shared = reporter;
    co_await ClientDownloader::download_optifine_version(std::move(optifine), with_loader, std::move(launch),
                                                         std::move(game), std::move(shared));
}

// Everything the launch needs on disk: the game or its loader, the
// components, OptiFine.
runtime::awaitable<void> download_game_files(const Installation& installation,
                                             const downloader::SharedReporter& reporter) {
    // An empty build names no build either; refused before anything is fetched.
    if (const auto& loader = installation.modloader; loader && (!loader->version || unicode::trim(*loader->version).empty()))
        throw ClientBootstrapError::missing_data(fmt::format("the {} build to install", json::enum_name(loader->type)));
    // The stages run one after another, and the first failure ends them all, because each handler
    // throws.
    try {
        co_await download_game_or_loader(installation, reporter);
    } catch (...) {
        rethrow_download_failure("Error during download");
    }
    logger()->info("Download completed.");

    for (const auto& component : installation.components) {
        try {
            co_await download_component(installation, component, reporter);
        } catch (...) {
            // The uid tells which component failed. The components after it are not tried.
            rethrow_download_failure(fmt::format("Failed to download component {}", component.uid));
        }
    }

    if (!installation.optifine) co_return;
    try {
        co_await download_optifine(installation, reporter);
    } catch (...) {
        // The empty text only turns off the log line; the failure is still converted and thrown.
        rethrow_download_failure({});
    }
}

// VisualVM is at hand, or the JFR recording is among the Java options.
runtime::awaitable<void> prepare_profiler(std::optional<ProfilerKind> profiler, Installation& installation) {
    // Without a profiler neither branch applies and the installation stays as it was.
    if (profiler == ProfilerKind::VisualVm) {
        logger()->info("Ensuring VisualVM is available...");
        std::optional<std::string> failure;
        ErrorClass failure_class;
        try {
            co_await profiler::ensure_visualvm();
        } catch (const profiler::ProfilerError& e) {
            // Only a ProfilerError is noted for the report below; any other exception,
            // cancellation among them, leaves from here untouched.
            failure = e.what();
            failure_class = e.error_class();
        }
        if (failure) {
            logger()->error("Failed to prepare VisualVM: {}", *failure);
            emit_game_error(fmt::format("VisualVM: {}", *failure), failure_class);
            // Unlike a failed attach later on, a failed preparation ends the launch before the
            // game has started.
            throw ClientBootstrapError::any(*failure, failure_class);
        }
    } else if (profiler == ProfilerKind::Jfr) {
        const fs::path game_dir = installation.game_directory_path();
        const std::string options = joined_jfr_options(game_dir);
        auto& java_args = installation.java_settings.java_args;
        // The options are added after the player's own arguments: "-Xmx2G" becomes "-Xmx2G", a
        // space and the JFR options. Arguments of nothing but white space count as none and are
        // replaced. The change is made in the manager's own installation, where build_command
        // picks it up.
        if (java_args && !unicode::trim(*java_args).empty())
            java_args = fmt::format("{} {}", *java_args, options);
        else
            java_args = options;
        logger()->info("JFR profiling enabled, recording to {}/flight-recording.jfr", game_dir.string());
    }
}

// ClientBootstrap takes over copies, so run can go on using the profile, installation and settings
// after the command is built.
runtime::awaitable<ClientBootstrap> build_command(const profile::AnyProfile& profile,
                                                  const Installation& installation, const Settings& config) {
    profile::AnyProfile account = profile;
    Installation copy = installation;
    Settings settings = config;
    co_return co_await ClientBootstrap::make(std::move(account), std::move(copy), std::move(settings));
}

// The player's command before the game, then the game itself under the
// player's wrapper; the game's process id.
runtime::awaitable<std::uint32_t> start_game(ClientBootstrap& started, const Installation& installation,
                                             const Settings& config) {
    const auto& other = installation.other_settings;
    const auto& minecraft = config.minecraft_settings;
    // The installation's own command wins over the general one whenever it is set, even if its
    // text is empty. With neither set, the game starts at once.
    if (const auto& pre = other.start_command ? other.start_command : minecraft.pre_launch_command)
        co_await run_user_command(started, installation, *pre);
    // The wrapper has to be in place before launch(), which starts the process and returns its id.
    started.apply_wrapper_command(other.wrapper_command ? other.wrapper_command : minecraft.wrapper_command);
    co_return started.launch(installation.id);
}

// The game is already running at this point, so a failure is only logged and the session goes on
// without the profiler. Cancellation still passes.
runtime::awaitable<void> attach_visualvm(std::uint32_t pid) {
    std::exception_ptr failure;
    try {
        co_await profiler::launch_visualvm(pid);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
    // The start's own text already says "Failed to launch VisualVM: ...".
    const std::string text = error_text(failure);
    // A text such as "no display" is logged as "Failed to launch VisualVM: no display", while one
    // that begins with these words is logged as it stands.
    if (text.starts_with("Failed to launch VisualVM: "))
        logger()->error("{}", text);
    else
        logger()->error("Failed to launch VisualVM: {}", text);
}

// What the player sees while the game runs: the console, the main window
// hidden if asked, the presence.
void show_game_running(const Installation& installation, const Settings& config, HiddenWindow& window) {
    if (config.console_settings.show_console_after_game_launching)
        open_console_window(installation.id, installation.name, config.language);
    const std::string& behavior = config.after_launch_behavior;
    // Both settings hide the window for now. They part only after the game, in return_to_launcher.
    if (behavior == "hide" || behavior == "close") {
        if (const auto launcher = wrenfold::util::window::main_window()) {
            try {
                launcher->hide();
            } catch (const std::exception&) {
            }
            // Set even when hide() threw, so a window left in doubt is restored as well. Without a
            // main window it stays false, and then "close" does not close the launcher either.
            window.hidden = true;
        }
    }
    discord::discord_ipc_set_activity(fmt::format("Играет в {}", installation.name));
}

runtime::awaitable<process::ExitStatus> watch_game(process::Child& child) {
    try {
        co_return co_await child.wait();
    } catch (...) {
        const auto failure = std::current_exception();
        if (runtime::is_cancellation(failure)) throw;
        // The details are logged here because the error thrown in their place takes none of them
        // along.
        logger()->error("Failed to wait for process: {}", error_text(failure));
        throw ClientBootstrapError::unknown();
    }
}

// After the game: its launch state ended, the console as the settings ask,
// a crash reported, and the end noted for the rollback offer.
runtime::awaitable<void> react_to_end(ClientBootstrap& ended, const process::ExitStatus& status,
                                      const Installation& installation, const Settings& config) {
    const std::string& id = installation.id;
    // Whatever the road that started it, the launch state ends with the game.
    co_await ended.game_ended();
    // The hook runs as a task of its own, so the steps below neither wait for it nor fail with it.
    // Its failure goes to the "coop" log.
    runtime::spawn(coop::on_game_exited(id)).detach("coop", "Game exit hook failed: {}");
    // No name is spared this time, not even the chosen build's; download_optifine runs again on
    // the next launch.
    co_await remove_stale_optifine(installation, std::nullopt);

    const auto& console = config.console_settings;
    const bool crashed = bootstrap::launch::is_crash(status, ended.stopping_seen->load());
    // After a crash the console opens if the settings ask for it, and this wins over closing it
    // after the game. A crash with that setting off is treated like a normal end and may close the
    // console.
    if (crashed && console.show_console_after_game_crashing)
        open_console_window(id, installation.name, config.language);
    else if (console.close_console_after_game_exiting)
        close_console_window();

    // Both lists are read once, so the crash message and the session note are based on the same
    // lines.
    const auto mod_conflicts = bootstrap::launch::snapshot(*ended.mod_conflict_lines);
    const auto start_failures = bootstrap::launch::snapshot(*ended.start_failure_lines);
    if (crashed) {
        const auto code = status.code();
        // The status may hold no exit code, and a word then stands in place of the number.
        logger()->error("Game crashed with exit code {}", code ? std::to_string(*code) : "неизвестен");
        emit_game_error(bootstrap::launch::crash_message(status, mod_conflicts, start_failures));
    }
    std::optional<std::string> failure;
    // Mod conflicts take precedence: with two conflict lines and three start failures, the note
    // gets only the two, one per line. With neither it gets no text. The lines are passed on
    // without a crash too, since the note receives `crashed` separately.
    if (!mod_conflicts.empty())
        failure = fmt::format("{}", fmt::join(mod_conflicts, "\n"));
    else if (!start_failures.empty())
        failure = fmt::format("{}", fmt::join(start_failures, "\n"));
    std::string note_id = id;
    co_await installation::snapshot::note_session_ended(std::move(note_id), crashed, std::move(failure));
    discord::discord_ipc_set_activity("В главном меню");
}

// The main window back after a "hide"; true when the launcher is to close:
// the caller records the session first, then the launcher shuts down as it
// does when the user closes it.
bool return_to_launcher(const Settings& config, HiddenWindow& window) {
    const std::string& behavior = config.after_launch_behavior;
    if (behavior == "hide") {
        // Cleared before the restore, so the destructor at the end of run does not restore the
        // window again.
        window.hidden = false;
        restore_main_window();
    } else if (behavior == "close" && window.hidden) {
        // Clearing the flag keeps the window from coming back just before the launcher closes.
        window.hidden = false;
        return true;
    }
    return false;
}

runtime::awaitable<void> run_post_exit_command(const ClientBootstrap& ended, const Installation& installation,
                                               const Settings& config) {
    const auto& other = installation.other_settings;
    // As with the command before the game, the installation's own one replaces the general one
    // when set. A failure in it is only logged.
    if (const auto& post = other.stop_command ? other.stop_command : config.minecraft_settings.post_exit_command)
        co_await run_user_command(ended, installation, *post);
}

}  // namespace

// The one reporter made here is shared by all download steps of run, so the game, the components
// and OptiFine report to the same object.
GameManager::GameManager(installation::model::Installation installation_, profile::AnyProfile profile_,
                         std::optional<ProfilerKind> profiler_)
    : reporter(downloader::make_reporter<downloader::reporter::SimpleProgressReporter>()),
      profile(std::move(profile_)),
      installation(std::move(installation_)),
      profiler(profiler_) {}

namespace {

// The public overloads all end here. The object is put together by hand with no comma after the
// message, so the kind and subject helpers have to bring the commas before their own fields. A
// failed send is dropped, because callers are often already reporting another failure.
void emit_game_error(const std::string& message, ErrorClass kind, std::string_view subject) {
    try {
        wrenfold::util::window::emit_json("game:error", "{\"message\":" + json::Writer::quote(message) +
                                                            kind_fields_json(kind) + subject_fields_json(subject) + "}");
    } catch (const std::exception&) {
    }
}

}  // namespace

void emit_game_error(std::string message, ErrorClass kind) {
    // The empty third argument selects the overload above; with two arguments this function would
    // call itself without end.
    emit_game_error(message, kind, {});
}

// Serves callers that hold a caught exception of unknown type: its text, class and subject are
// worked out from the pointer.
void emit_game_error(const std::exception_ptr& failure) {
    emit_game_error(error_text(failure), classify(failure), subject_of(failure));
}

void emit_game_error(const Error& failure) {
    emit_game_error(failure.what(), failure.error_class(), failure.subject());
}

// Asks the main window to close, and does nothing when there is none.
void close_launcher() {
    try {
        if (const auto window = wrenfold::util::window::main_window()) window->close();
    } catch (const std::exception&) {
    }
}

runtime::awaitable<void> GameManager::run(config::common_config::CommonConfiguration config) {
    const std::string id = installation.id;
    // States are set here only on the way forward. When a step throws before react_to_end, run
    // does not put the installation back to Idle, so that is left to the caller.
    co_await enter_state(id, GameState::Downloading);
    log_launch(installation);
    discord::discord_ipc_set_activity(fmt::format("Запускает {}", installation.name));

    // Comes before the downloads so that the folders exist and jars of other OptiFine builds are
    // gone before the current one is fetched.
    co_await prepare_game_folder(installation);
    co_await download_game_files(installation, reporter);
    co_await enter_state(id, GameState::Processing);
    co_await prepare_profiler(profiler, installation);
    ClientBootstrap started = co_await build_command(profile, installation, config);

    const std::uint32_t pid = co_await start_game(started, installation, config);
    // Set only once start_game has returned a process id, so a failure in any earlier step leaves
    // it as it was.
    game_started_ = true;
    co_await enter_state(id, GameState::Running);
    runtime::spawn(coop::on_game_launched(id)).detach("coop", "Game start hook failed: {}");
    // Needs the id of a running process, so it cannot move ahead of start_game.
    if (profiler == ProfilerKind::VisualVm) co_await attach_visualvm(pid);
    // From here on any way out of run, by return, exception or cancellation, destroys this object
    // and so brings back a window that is still hidden.
    HiddenWindow window;
    show_game_running(installation, config, window);

    // Taken before `started` is moved from below. Holding a share of its own also keeps the child
    // alive for the whole wait.
    const std::shared_ptr<process::Child> child = started.child;
    if (!child) throw ClientBootstrapError::unknown();
    // `started` must not be used after this; the steps after the game work on the member.
    bootstrap = std::move(started);
    const process::ExitStatus status = co_await watch_game(*child);

    co_await react_to_end(*bootstrap, status, installation, config);
    // The answer is only stored here. The launcher stays open while the player's last command
    // runs, and closing it is left to the caller.
    closes_launcher_ = return_to_launcher(config, window);
    co_await run_post_exit_command(*bootstrap, installation, config);
}

}  // namespace wrenfold::game
