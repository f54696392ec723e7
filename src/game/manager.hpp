#pragma once

// The launch itself (GameManager), from the first file check to the end of
// the game, and what it tells the main window.

#include <exception>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "game/bootstrap/client_bootstrap.hpp"
#include "game/downloader/downloader.hpp"
#include "game/launch_state.hpp"
#include "installation/model.hpp"
#include "platform/error.hpp"
#include "profile/model.hpp"
#include "profiler/profiler.hpp"

namespace wrenfold::game {

using profiler::ProfilerKind;

// One launch: one installation, one account, an optional profiler.
class GameManager {
  public:
    GameManager(installation::model::Installation installation, profile::AnyProfile profile,
                std::optional<ProfilerKind> profiler);

    // Downloads what is missing, builds and starts the game, waits for its end
    // and reacts to it (crash report, rollback note, window, post-exit
    // command). Throws ClientBootstrapError, whose text is meant for the user.
    // Dropping the manager while this waits ends the game.
    boost::asio::awaitable<void> run(config::common_config::CommonConfiguration config);

    // After run(): the settings asked for the launcher to close now that the
    // game has ended. The caller finishes its own bookkeeping, then calls
    // close_launcher().
    bool closes_launcher() const { return closes_launcher_; }
    // The game process was started: its play counts however the launch ends.
    bool game_started() const { return game_started_; }

    downloader::SharedReporter reporter;
    profile::AnyProfile profile;
    installation::model::Installation installation;
    std::optional<bootstrap::ClientBootstrap> bootstrap;
    std::optional<ProfilerKind> profiler;

  private:
    bool closes_launcher_ = false;
    bool game_started_ = false;
};

// Sends "game:error" to the main window: { message, kind, status }, the
// display text and, beside it, the failure's kind (and HTTP status) when it
// has one, as a rejected command carries them. Dropped while there is no
// main window.
void emit_game_error(std::string message, ErrorClass kind = {});
// The same for a caught failure: its display text, its kind (classify) and
// the file it names (subject_of).
void emit_game_error(const std::exception_ptr& failure);
void emit_game_error(const Error& failure);

// Closes the main window, which runs the launcher's orderly shutdown.
void close_launcher();

}  // namespace wrenfold::game
