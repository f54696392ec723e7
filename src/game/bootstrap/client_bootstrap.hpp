#pragma once

// The ready-to-start game command of one launch: built from an installation,
// an account and the settings, then (optionally) wrapped and started.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/common_config.hpp"
#include "installation/model.hpp"
#include "platform/process/command.hpp"
#include "platform/runtime/task.hpp"
#include "profile/model.hpp"

namespace wrenfold::game::bootstrap {

// Lines the output readers collect while the game runs; read by the launch
// after the process has exited.
struct SharedLines {
    std::mutex mutex;
    std::vector<std::string> lines;
};

// What the output readers and the loaded timer of one started game share.
struct LaunchSession;

struct CommandOutput {
    int exit_status = 0;  // the shell's exit status; 128 + n after signal n
    std::string stdout_bytes;
    std::string stderr_bytes;
};

struct ClientBootstrap {
    std::shared_ptr<process::Child> child;
    process::Command command;
    std::string working_dir;
    std::string java_path;
    std::vector<std::string> command_line;
    std::shared_ptr<SharedLines> mod_conflict_lines = std::make_shared<SharedLines>();
    std::shared_ptr<SharedLines> start_failure_lines = std::make_shared<SharedLines>();
    std::shared_ptr<std::atomic<bool>> stopping_seen = std::make_shared<std::atomic<bool>>(false);
    // Values no log line and no user command may show (the access token and
    // the session string); the launch masks them wherever it logs.
    std::vector<std::string> secrets;
    // Set by launch().
    std::shared_ptr<LaunchSession> session;

    // Builds the command from what is on disk; throws ClientBootstrapError.
    static runtime::awaitable<ClientBootstrap> make(profile::AnyProfile profile, installation::model::Installation installation,
                                                    config::common_config::CommonConfiguration config);

    // Starts the game; returns its process id. Throws ClientBootstrapError.
    std::uint32_t launch(const std::string& installation_id);
    // The started game has exited. A game that never reported itself loaded
    // returns its installation from Running to Idle here, unless a later
    // launch of it has begun; the readers and the timer then leave the state
    // alone.
    runtime::awaitable<void> game_ended();
    // Replaces `command` by the wrapped shell command; absent or blank leaves it.
    void apply_wrapper_command(const std::optional<std::string>& wrapper);
    // Runs one user command through the shell, with the INST_* variables of
    // this launch, and captures what it printed. Throws process::SpawnError
    // when the shell cannot start; a failing command is a normal result.
    runtime::awaitable<CommandOutput> run_command(installation::model::Installation installation,
                                                  std::string command) const;
};

}  // namespace wrenfold::game::bootstrap
