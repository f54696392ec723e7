#pragma once

// The launches under way: the task of each installation's launch
// (JOIN_HANDLES), starting and stopping them, and what a finished launch adds
// to the installation's and the account's played time.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "game/manager.hpp"
#include "platform/runtime/task.hpp"
#include "platform/uuid.hpp"

namespace wrenfold::game {

// JOIN_HANDLES: stores the launch task of an installation, detaching (not
// stopping) one stored before under the same id.
void store_join_handle(std::string installation_id, runtime::Task<void> task);
// Removes and returns the stored task; none when there is none.
std::optional<runtime::Task<void>> take_join_handle(std::string_view installation_id);

// Marks the installation Downloading and starts its launch task; returns at
// once. An installation an operation holds is refused
// (installation::busy_refusal); a launch already under way is not checked for.
boost::asio::awaitable<void> launch_minecraft_inner(std::string installation_id, std::optional<std::string> server,
                                                    std::optional<ProfilerKind> profiler);
// The body of one launch task. Failures become events and log lines.
boost::asio::awaitable<void> launch_minecraft_task(std::string installation_id, std::optional<std::string> server,
                                                   std::optional<ProfilerKind> profiler);

// Stops the installation's launch task (ending its game), then tells co-op,
// returns the installation to Idle and clears the progress display.
boost::asio::awaitable<void> stop_minecraft(std::string installation_id);

// The developer form of a launch failure, for the log.
std::string launch_error_debug(const std::exception_ptr& error);

// The selected account once the Microsoft accounts are refreshed, or the
// reason there is none.
struct SelectedAccount {
    std::optional<profile::AnyProfile> account;
    std::string error;
    ErrorClass error_class;
};
boost::asio::awaitable<SelectedAccount> refreshed_current_account();
// The username of a Microsoft account whose sign-in was refused on refresh.
std::optional<std::string> expired_sign_in(const profile::AnyProfile& account);
std::string session_expired_message(std::string_view username);

// The failures of a start that the page says in sentences of its own: the
// text is the one logged and shown behind "Details", the reason names the
// sentence, and a failure that wraps a cause carries the cause's kind.
Error session_expired_failure(std::string_view username);
Error loader_list_failure(std::string_view loader, std::string_view version, std::string_view cause,
                          ErrorClass cause_class);
Error optifine_list_failure(std::string_view version, std::string_view cause, ErrorClass cause_class);
Error optifine_loader_failure(std::string_view loader);
Error optifine_missing_failure(std::string_view version, bool with_forge);
Error account_failure(const SelectedAccount& selected);

// One GameManager run; the manager (and with it the game) is gone when this
// returns.
struct LaunchOutcome {
    std::exception_ptr failure;
    bool closes_launcher = false;
    // The game process was started, whatever came after.
    bool game_ran = false;
};
boost::asio::awaitable<LaunchOutcome> run_launch(installation::model::Installation installation,
                                                 profile::AnyProfile account, std::optional<ProfilerKind> profiler,
                                                 config::common_config::CommonConfiguration settings);

// Whether the calling task has been asked to stop.
boost::asio::awaitable<bool> stopped();

// change_state(id, Idle).
boost::asio::awaitable<void> set_idle(const std::string& installation_id);

// The played time a launch adds: `now - started` in milliseconds, 0 when the
// clock went back.
std::uint64_t elapsed_ms(std::uint64_t started, std::uint64_t now);
// Ends the output run `run` when dropped: a launch task ends it however it
// ends, a stop included.
struct OutputRunGuard {
    std::uint64_t run = 0;
    explicit OutputRunGuard(std::uint64_t r) : run(r) {}
    OutputRunGuard(const OutputRunGuard&) = delete;
    OutputRunGuard& operator=(const OutputRunGuard&) = delete;
    ~OutputRunGuard();
};

// Adds `elapsed` to the stored installation (and sets its last launch time to
// `started`), sends "installation:played_time" and saves. An installation
// that is gone is left alone.
void add_installation_played_time(const std::string& installation_id, std::uint64_t started, std::uint64_t elapsed);
// Adds `elapsed` to the account, sets its last play to now, sends
// "profile:played_time" and saves "profiles.json". An account that is gone
// is left alone.
void add_account_played_time(const Uuid& account, std::uint64_t elapsed);

}  // namespace wrenfold::game
