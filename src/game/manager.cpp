// One launch from the first file check to the end of the game.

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
#include "game/launch_state.hpp"
#include "installation/snapshot/session_note.hpp"
#include "platform/error.hpp"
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

// A download step's failure as the launch reports it; cancellation passes.
[[noreturn]] void rethrow_download_failure(const std::exception_ptr& error) {
    if (runtime::is_cancellation(error)) std::rethrow_exception(error);
    try {
        std::rethrow_exception(error);
    } catch (const ClientDownloaderError& e) {
        logger()->error("Error during download: {}", e.debug());
        throw ClientBootstrapError::client_downloader(e.what(), e.debug(), e.error_class());
    } catch (const std::exception& e) {
        logger()->error("Error during download: {}", e.what());
        throw ClientBootstrapError::client_downloader(e.what(), text::quoted(std::string_view(e.what())), classify(e));
    }
}

std::string optional_debug(const std::optional<std::string>& value) {
    return value ? fmt::format("Some({})", *value) : "None";
}

// One JVM option as the word splitting of the JVM-argument text reads it back.
std::string as_jvm_word(const std::string& option) {
    const bool plain = !option.empty() && option.find_first_of(" \t\n'\"\\$`#;&|<>(){}*?[]~") == std::string::npos;
    return plain ? option : process::shell_quote(option);
}

std::string joined_jfr_options(const fs::path& game_dir) {
    std::string out;
    for (const auto& option : profiler::jfr_args(game_dir)) {
        if (!out.empty()) out += ' ';
        out += as_jvm_word(option);
    }
    return out;
}

void restore_main_window() {
    try {
        if (const auto window = wrenfold::util::window::main_window()) window->restore();
    } catch (const std::exception&) {
    }
}

// The main window comes back on every way out of the launch once it was
// hidden, failures and a stopped launch included.
struct HiddenWindow {
    bool hidden = false;
    HiddenWindow() = default;
    HiddenWindow(const HiddenWindow&) = delete;
    HiddenWindow& operator=(const HiddenWindow&) = delete;
    ~HiddenWindow() {
        if (hidden) restore_main_window();
    }
};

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

}  // namespace

GameManager::GameManager(installation::model::Installation installation_, profile::AnyProfile profile_,
                         std::optional<ProfilerKind> profiler_)
    : reporter(downloader::make_reporter<downloader::reporter::SimpleProgressReporter>()),
      profile(std::move(profile_)),
      installation(std::move(installation_)),
      profiler(profiler_) {}

void emit_game_error(std::string message, ErrorClass kind) {
    try {
        wrenfold::util::window::emit_json(
            "game:error", "{\"message\":" + json::Writer::quote(message) + kind_fields_json(kind) + "}");
    } catch (const std::exception&) {
    }
}

void emit_game_error(const std::exception_ptr& failure) {
    emit_game_error(error_text(failure), classify(failure));
}

void close_launcher() {
    try {
        if (const auto window = wrenfold::util::window::main_window()) window->close();
    } catch (const std::exception&) {
    }
}

runtime::awaitable<void> GameManager::run(config::common_config::CommonConfiguration config) {
    const auto log = logger();
    const std::string id = installation.id;
    const std::string name = installation.name;
    {
        std::string state_id = id;
        co_await change_state(std::move(state_id), GameState::Downloading);
    }

    const fs::path launch_dir = installation.launch_directory_path();
    const fs::path game_dir = installation.game_directory_path();
    const fs::path mods_dir = game_dir / "mods";
    log->info("GameManager::run — name={}, version={}, modloader={}, optifine={}, game_dir={}", name,
              installation.version,
              optional_debug(installation.modloader
                                 ? std::optional<std::string>(installation::model::log_form(*installation.modloader))
                                 : std::nullopt),
              optional_debug(installation.optifine ? std::optional<std::string>(fmt::format(
                                                         "{}_{}", installation.optifine->type, installation.optifine->patch))
                                                   : std::nullopt),
              game_dir.string());
    discord::discord_ipc_set_activity(fmt::format("Запускает {}", name));

    {
        auto create = [inst = installation] { inst.create_files(); };
        std::exception_ptr failure;
        try {
            co_await runtime::spawn_blocking(std::move(create));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
            throw ClientBootstrapError::io(error_text(failure), classify(failure));
        }
    }

    {
        std::optional<std::string> keep;
        if (installation.optifine)
            keep = fmt::format("Optifine-{}-{}-{}.jar", installation.optifine->mcversion, installation.optifine->type,
                               installation.optifine->patch);
        fs::path dir = mods_dir;
        co_await downloader::modloader::optifine_downloader::remove_stale_optifine_jars(std::move(dir),
                                                                                        std::move(keep));
    }

    // Game files: the loader's installer brings the vanilla files it needs.
    if (installation.modloader) {
        const auto& loader = *installation.modloader;
        // An empty build names no build either; refused before anything is fetched.
        if (!loader.version || unicode::trim(*loader.version).empty())
            throw ClientBootstrapError::missing_data(
                fmt::format("the {} build to install", json::enum_name(loader.type)));
        std::string game_version = installation.version;
        std::string build = *loader.version;
        fs::path dir = launch_dir;
        auto shared = reporter;
        std::exception_ptr failure;
        try {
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
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) rethrow_download_failure(failure);
    } else {
        std::string game_version = installation.version;
        fs::path dir = launch_dir;
        auto shared = reporter;
        std::exception_ptr failure;
        try {
            co_await ClientDownloader::download_vanilla_version(std::move(game_version), std::move(dir),
                                                                std::move(shared));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) rethrow_download_failure(failure);
    }
    log->info("Download completed.");

    for (const auto& component : installation.components) {
        std::string uid = component.uid;
        auto version = component.version;
        auto meta_url = component.meta_url;
        auto shared = reporter;
        fs::path dir = launch_dir;
        std::exception_ptr failure;
        try {
            co_await ClientDownloader::download_component(std::move(uid), std::move(version), std::move(meta_url),
                                                          std::move(shared), std::move(dir));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) continue;
        if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const ClientDownloaderError& e) {
            log->error("Failed to download component {}: {}", component.uid, e.debug());
            throw ClientBootstrapError::client_downloader(e.what(), e.debug(), e.error_class());
        } catch (const std::exception& e) {
            log->error("Failed to download component {}: {}", component.uid, e.what());
            throw ClientBootstrapError::client_downloader(e.what(), text::quoted(std::string_view(e.what())), classify(e));
        }
    }

    if (installation.optifine) {
        auto optifine = *installation.optifine;
        const bool with_loader = installation.modloader.has_value();
        fs::path launch = launch_dir;
        fs::path game = game_dir;
        auto shared = reporter;
        std::exception_ptr failure;
        try {
            co_await ClientDownloader::download_optifine_version(std::move(optifine), with_loader, std::move(launch),
                                                                 std::move(game), std::move(shared));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
            try {
                std::rethrow_exception(failure);
            } catch (const ClientDownloaderError& e) {
                throw ClientBootstrapError::client_downloader(e.what(), e.debug(), e.error_class());
            } catch (const std::exception& e) {
                throw ClientBootstrapError::client_downloader(e.what(), text::quoted(std::string_view(e.what())), classify(e));
            }
        }
    }

    {
        std::string state_id = id;
        co_await change_state(std::move(state_id), GameState::Processing);
    }

    if (profiler == ProfilerKind::VisualVm) {
        log->info("Ensuring VisualVM is available...");
        std::optional<std::string> failure;
        ErrorClass failure_class;
        try {
            co_await profiler::ensure_visualvm();
        } catch (const profiler::ProfilerError& e) {
            failure = e.what();
            failure_class = e.error_class();
        }
        if (failure) {
            log->error("Failed to prepare VisualVM: {}", *failure);
            emit_game_error(fmt::format("VisualVM: {}", *failure), failure_class);
            throw ClientBootstrapError::any(*failure, failure_class);
        }
    } else if (profiler == ProfilerKind::Jfr) {
        const std::string options = joined_jfr_options(game_dir);
        auto& java_args = installation.java_settings.java_args;
        if (java_args && !unicode::trim(*java_args).empty())
            java_args = fmt::format("{} {}", *java_args, options);
        else
            java_args = options;
        log->info("JFR profiling enabled, recording to {}/flight-recording.jfr", game_dir.string());
    }

    ClientBootstrap started;
    {
        profile::AnyProfile account = profile;
        installation::model::Installation copy = installation;
        config::common_config::CommonConfiguration settings = config;
        started = co_await ClientBootstrap::make(std::move(account), std::move(copy), std::move(settings));
    }

    const auto& other = installation.other_settings;
    const auto& minecraft = config.minecraft_settings;
    if (const auto& pre = other.start_command ? other.start_command : minecraft.pre_launch_command)
        co_await run_user_command(started, installation, *pre);
    started.apply_wrapper_command(other.wrapper_command ? other.wrapper_command : minecraft.wrapper_command);

    const std::uint32_t pid = started.launch(id);
    game_started_ = true;
    {
        std::string state_id = id;
        co_await change_state(std::move(state_id), GameState::Running);
    }
    runtime::spawn(coop::on_game_launched(id)).detach("coop", "Game start hook failed: {}");

    if (profiler == ProfilerKind::VisualVm) {
        std::exception_ptr failure;
        try {
            co_await profiler::launch_visualvm(pid);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
            // The start's own text already says "Failed to launch VisualVM: ...".
            const std::string text = error_text(failure);
            if (text.starts_with("Failed to launch VisualVM: "))
                log->error("{}", text);
            else
                log->error("Failed to launch VisualVM: {}", text);
        }
    }

    const auto& console = config.console_settings;
    if (console.show_console_after_game_launching) open_console_window(id, name, config.language);

    const std::string& behavior = config.after_launch_behavior;
    const bool hides = behavior == "hide" || behavior == "close";
    HiddenWindow window_guard;
    if (hides) {
        if (const auto window = wrenfold::util::window::main_window()) {
            try {
                window->hide();
            } catch (const std::exception&) {
            }
            window_guard.hidden = true;
        }
    }
    discord::discord_ipc_set_activity(fmt::format("Играет в {}", name));

    const std::shared_ptr<process::Child> child = started.child;
    if (!child) throw ClientBootstrapError::unknown();
    bootstrap = std::move(started);

    process::ExitStatus status;
    {
        std::exception_ptr failure;
        try {
            status = co_await child->wait();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
            log->error("Failed to wait for process: {}", error_text(failure));
            throw ClientBootstrapError::unknown();
        }
    }

    // Whatever the road that started it, the launch state ends with the game.
    co_await bootstrap->game_ended();
    runtime::spawn(coop::on_game_exited(id)).detach("coop", "Game exit hook failed: {}");
    {
        fs::path dir = mods_dir;
        co_await downloader::modloader::optifine_downloader::remove_stale_optifine_jars(std::move(dir),
                                                                                        std::nullopt);
    }

    const bool crashed = bootstrap::launch::is_crash(status, bootstrap->stopping_seen->load());
    if (crashed && console.show_console_after_game_crashing)
        open_console_window(id, name, config.language);
    else if (console.close_console_after_game_exiting)
        close_console_window();

    const auto mod_conflicts = bootstrap::launch::snapshot(*bootstrap->mod_conflict_lines);
    const auto start_failures = bootstrap::launch::snapshot(*bootstrap->start_failure_lines);
    if (crashed) {
        const auto code = status.code();
        log->error("Game crashed with exit code {}", code ? std::to_string(*code) : "неизвестен");
        emit_game_error(bootstrap::launch::crash_message(status, mod_conflicts, start_failures));
    }
    {
        std::optional<std::string> failure;
        if (!mod_conflicts.empty())
            failure = fmt::format("{}", fmt::join(mod_conflicts, "\n"));
        else if (!start_failures.empty())
            failure = fmt::format("{}", fmt::join(start_failures, "\n"));
        std::string note_id = id;
        co_await installation::snapshot::note_session_ended(std::move(note_id), crashed, std::move(failure));
    }
    discord::discord_ipc_set_activity("В главном меню");

    if (behavior == "hide") {
        window_guard.hidden = false;
        restore_main_window();
    } else if (behavior == "close" && window_guard.hidden) {
        // The caller records the session first, then the launcher shuts down
        // as it does when the user closes it.
        window_guard.hidden = false;
        closes_launcher_ = true;
    }

    if (const auto& post = other.stop_command ? other.stop_command : minecraft.post_exit_command)
        co_await run_user_command(*bootstrap, installation, *post);
}

}  // namespace wrenfold::game
