/*
 * Runs launches of registered installations from start to stop and provides the steps that the
 * quick start shares. launch_minecraft_inner refuses busy installations, marks the session and
 * spawns launch_minecraft_task, whose handle is kept by installation id. The task resolves the
 * record and account, runs the game through run_launch, then sets Idle and adds the played time.
 * stop_minecraft takes the handle, aborts the task and waits for it to unwind, so a stopped task
 * saves its time but leaves the state and the page's progress to the stop.
 */
#include "game/sessions.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "coop/lobby.hpp"
#include "game/bootstrap/error.hpp"
#include "game/downloader/reporter.hpp"
#include "game/output.hpp"
#include "installation/busy.hpp"
#include "installation/commands.hpp"
#include "installation/registry.hpp"
#include "platform/date_time.hpp"
#include "platform/error.hpp"
#include "platform/json/writer.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/sync/guarded.hpp"
#include "profile/profiles_manager.hpp"
#include "profile/token_upkeep.hpp"
#include "util/window/window.hpp"

namespace wrenfold::game {

namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> logger() { return log::get("game"); }

// JOIN_HANDLES. One map operation at a time and no await inside.
sync::Guarded<std::map<std::string, runtime::Task<void>, std::less<>>> g_handles;

// How long stop_minecraft waits for an aborted launch to let go of its game.
constexpr auto kStopGrace = 20s;

std::uint64_t now_ms() { return static_cast<std::uint64_t>(installation::model::now_millis()); }

std::string loader_text(const installation::model::Installation& i) {
    return i.modloader ? fmt::format("Some({})", installation::model::log_form(*i.modloader)) : "None";
}

std::string profiler_text(const std::optional<ProfilerKind>& p) {
    return p ? fmt::format("Some({})", profiler::debug_name(*p)) : "None";
}

// A window that cannot take the event must not interrupt the bookkeeping around it, so the failure
// is swallowed.
void emit_quietly(std::string_view event, std::string payload) {
    try {
        wrenfold::util::window::emit_json(event, std::move(payload));
    } catch (const std::exception&) {
    }
}

}  // namespace

// Rethrowing is how the type behind an exception_ptr is found. Bootstrap errors have a debug form
// for the log; everything else gets the general text.
std::string launch_error_debug(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const bootstrap::error::ClientBootstrapError& e) {
        return e.debug();
    } catch (...) {
        return error_text(error);
    }
}

// Reads the calling coroutine's cancellation state, which stays set after a step has caught the
// cancellation and thrown something else.
boost::asio::awaitable<bool> stopped() {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

boost::asio::awaitable<SelectedAccount> refreshed_current_account() {
    // Refreshed before the profile is read, so the token flag that expired_sign_in checks is the
    // one left by the refresh.
    co_await profile::refresh_microsoft_accounts(*profile::PROFILES_CONFIG);
    SelectedAccount out;
    try {
        out.account = profile::profiles_manager::current_profile();
    } catch (const std::exception& e) {
        // Either account is set or the error fields are; account_failure relies on the latter.
        out.error = e.what();
        out.error_class = classify(e);
    }
    co_return out;
}

std::optional<std::string> expired_sign_in(const profile::AnyProfile& account) {
    const auto* ms = account.microsoft();
    // Only a Microsoft account can be reported here; for other kinds the pointer is null and the
    // launch goes ahead.
    if (ms && ms->invalid_token) return ms->username;
    return std::nullopt;
}

std::string session_expired_message(std::string_view username) {
    return fmt::format("Сессия аккаунта {} истекла — войдите в него заново", username);
}

Error session_expired_failure(std::string_view username) {
    return Error(session_expired_message(username), ErrorClass{.reason = error_reason("err.game.sessionExpired", {username})});
}

Error loader_list_failure(std::string_view loader, std::string_view version, std::string_view cause,
                          ErrorClass cause_class) {
    // The text and the reason carry the same facts twice: a finished sentence, and a key with its
    // arguments. The cause's class is passed along and not replaced, so what classify learned
    // about the failure goes with it.
    return Error(fmt::format("Не удалось получить список версий {} для {}: {}", loader, version, cause),
                 with_reason(std::move(cause_class), error_reason("err.start.loaderList", {loader, version})));
}

Error optifine_list_failure(std::string_view version, std::string_view cause, ErrorClass cause_class) {
    return Error(fmt::format("Не удалось получить список версий OptiFine для {}: {}", version, cause),
                 with_reason(std::move(cause_class), error_reason("err.start.optifineList", {version})));
}

Error optifine_loader_failure(std::string_view loader) {
    return Error(fmt::format("OptiFine несовместим с {}: он работает только с Forge или без загрузчика модов", loader),
                 ErrorClass{.reason = error_reason("err.start.optifineLoader", {loader})});
}

Error optifine_missing_failure(std::string_view version, bool with_forge) {
    if (with_forge)
        return Error(fmt::format("OptiFine для {} пока не поддерживает Forge — можно запустить OptiFine без "
                                 "загрузчика модов",
                                 version),
                     ErrorClass{.reason = error_reason("err.start.optifineNoForge", {version})});
    return Error(fmt::format("OptiFine недоступен для версии {}", version),
                 ErrorClass{.reason = error_reason("err.start.optifineMissing", {version})});
}

Error account_failure(const SelectedAccount& selected) {
    return Error(fmt::format("Не удалось получить профиль аккаунта: {}", selected.error),
                 with_reason(selected.error_class, error_reason("err.start.account")));
}

// Failures, cancellation among them, come back as a value and not as an exception, so callers can
// still await their own cleanup. The inner block destroys the manager before the outcome is
// returned, which is why both flags are copied out first. They are read after a failure too, since
// a game that started and then failed still counts as played.
boost::asio::awaitable<LaunchOutcome> run_launch(installation::model::Installation installation,
                                                 profile::AnyProfile account, std::optional<ProfilerKind> profiler,
                                                 config::common_config::CommonConfiguration settings) {
    LaunchOutcome out;
    {
        GameManager manager(std::move(installation), std::move(account), profiler);
        try {
            co_await manager.run(std::move(settings));
        } catch (...) {
            out.failure = std::current_exception();
        }
        out.closes_launcher = manager.closes_launcher();
        out.game_ran = manager.game_started();
    }
    co_return out;
}

boost::asio::awaitable<void> set_idle(const std::string& installation_id) {
    std::string id = installation_id;
    co_await change_state(std::move(id), GameState::Idle);
}

void store_join_handle(std::string installation_id, runtime::Task<void> task) {
    runtime::Task<void> previous;
    {
        const auto handles = g_handles.lock();
        // try_emplace adds an empty task for a new id or finds the one already there, so both
        // cases are handled by the same swap. The old task leaves the lock's scope in previous and
        // is detached outside it.
        auto [it, inserted] = handles->try_emplace(std::move(installation_id));
        previous = std::move(it->second);
        it->second = std::move(task);
    }
    // The earlier launch runs on by itself.
    previous.detach();
}

// Removes the entry, so of two concurrent stops only one gets the task. A finished launch does not
// remove its own entry; it stays until it is taken here or replaced by the next launch.
std::optional<runtime::Task<void>> take_join_handle(std::string_view installation_id) {
    const auto handles = g_handles.lock();
    const auto it = handles->find(installation_id);
    if (it == handles->end()) return std::nullopt;
    auto task = std::move(it->second);
    handles->erase(it);
    return task;
}

boost::asio::awaitable<void> launch_minecraft_inner(std::string installation_id, std::optional<std::string> server,
                                                    std::optional<ProfilerKind> profiler) {
    // A game started on a folder an update is replacing would load half of each version.
    installation::refuse_if_busy(installation_id, installation::Asking::Launch);
    {
        std::string id = installation_id;
        // The state is published before the second check below. Checking only before this await
        // would leave a gap in which another operation could take the installation unnoticed.
        co_await change_state(std::move(id), GameState::Downloading);
    }
    // An operation that took the installation in between sees the session
    // and stands back, or is seen here.
    if (const auto what = installation::held(installation_id)) {
        // Undoes the Downloading mark, since no task exists yet that would do it.
        co_await set_idle(installation_id);
        throw installation::busy_refusal(*what);
    }
    // The task gets a copy of the id, because the next line moves the original into the handle
    // map.
    auto task = runtime::spawn(launch_minecraft_task(installation_id, std::move(server), profiler));
    store_join_handle(std::move(installation_id), std::move(task));
}

OutputRunGuard::~OutputRunGuard() { output::end_run(run); }

// The wall clock can be set back during a game. Started at 5,000 and ended at 4,000 gives 0, where
// unsigned subtraction would wrap to an enormous time.
std::uint64_t elapsed_ms(std::uint64_t started, std::uint64_t now) { return now > started ? now - started : 0; }

void add_installation_played_time(const std::string& installation_id, std::uint64_t started, std::uint64_t elapsed) {
    if (!installation::INSTALLATIONS_CONFIG.get()) {
        logger()->error("INSTALLATIONS_CONFIG is not initialized");
        return;
    }
    // Read afresh: changes made to the record during the launch stay.
    auto record = installation::get_installation(installation_id);
    if (!record) return;
    using u128 = installation::model::u128;
    const u128 max = ~static_cast<u128>(0);
    // The sum stops at the maximum and does not wrap. The room left is compared before adding:
    // with 10 left and 25 elapsed, the total becomes the maximum.
    record->played_time = max - record->played_time < elapsed ? max : record->played_time + elapsed;
    record->last_launch_time = started;
    json::Writer w;
    w.begin_array();
    w.string(installation_id);
    w.unsigned128(record->played_time);
    w.end_array();
    // Sent before the write, so the page shows the new total even if saving fails.
    emit_quietly("installation:played_time", w.take());
    // Background work: a refused write keeps the time for the next save.
    installation::update_installation(std::move(*record), installation::IfWriteFails::Log);
}

void add_account_played_time(const Uuid& account, std::uint64_t elapsed) {
    // The lock is held from the search through save_locked, so no other change can slip in between
    // the new total and the saved document.
    auto doc = profile::PROFILES_CONFIG->lock();
    for (auto& entry : doc->accounts) {
        if (entry.unique_id() != account) continue;
        std::int64_t total = 0;
        std::visit(
            [&](auto& p) {
                constexpr auto max = std::numeric_limits<std::int64_t>::max();
                // elapsed is capped first, so the cast cannot turn negative; max - add then cannot
                // overflow either. With add at 25 and a total 10 below the maximum, the result is
                // the maximum.
                const auto add = static_cast<std::int64_t>(std::min<std::uint64_t>(elapsed, max));
                p.played_time = p.played_time > max - add ? max : p.played_time + add;
                p.last_played = DateTime::now();
                total = p.played_time;
            },
            static_cast<profile::AnyProfile::Base&>(entry));
        // The cast to the variant base lets std::visit reach the concrete profile, and total
        // carries the new figure out of the visitor for this event.
        json::Writer w;
        w.begin_array();
        w.string(account.to_string());
        w.integer(total);
        w.end_array();
        emit_quietly("profile:played_time", w.take());
        profile::profiles_manager::save_locked(*doc);
        break;
    }
    logger()->info("Minecraft finish");
}

namespace {

// Every game that ran counts, however it ended: a Stop too.
boost::asio::awaitable<void> count_play(bool game_ran, std::string installation_id, std::uint64_t started, Uuid account) {
    if (!game_ran) co_return;
    // Measured before the work is queued, so waiting for a blocking worker is not counted as play.
    // The parameters are taken by value because the coroutine suspends while the worker runs.
    const std::uint64_t elapsed = elapsed_ms(started, now_ms());
    auto account_time = [installation_id = std::move(installation_id), started, elapsed, account] {
        add_installation_played_time(installation_id, started, elapsed);
        add_account_played_time(account, elapsed);
    };
    co_await runtime::spawn_blocking(std::move(account_time));
}

}  // namespace

boost::asio::awaitable<void> launch_minecraft_task(std::string installation_id, std::optional<std::string> server,
                                                   std::optional<ProfilerKind> profiler) {
    const auto log = logger();

    if (!installation::INSTALLATIONS_CONFIG.get()) {
        log->error("INSTALLATIONS_CONFIG is not initialized");
        co_await set_idle(installation_id);
        co_return;
    }
    const auto record = installation::get_installation(installation_id);
    // The record can be gone by the time the task runs; the id is then just set back to Idle.
    if (!record) {
        co_await set_idle(installation_id);
        co_return;
    }

    {
        auto make_current = [id = installation_id] {
            installation::set_current_installation(id, installation::IfWriteFails::Log);
        };
        co_await runtime::spawn_blocking(std::move(make_current));
    }
    auto selected = co_await refreshed_current_account();
    if (!selected.account) {
        log->error("Cannot launch Minecraft: {}", selected.error);
        co_await set_idle(installation_id);
        co_return;
    }
    if (const auto username = expired_sign_in(*selected.account)) {
        log->error("Cannot launch Minecraft: {} needs re-authentication", *username);
        co_await set_idle(installation_id);
        emit_game_error(session_expired_failure(*username));
        co_return;
    }
    const Uuid account_id = selected.account->unique_id();

    // The server override goes into a copy used for this launch only, and
    // add_installation_played_time reads the record again, so the override is not saved with the
    // played time.
    installation::model::Installation launch_copy = *record;
    if (server) launch_copy.other_settings.server = *server;
    log->info("Starting Minecraft: id={}, version={}, modloader={}, profiler={}", launch_copy.id, launch_copy.version,
              loader_text(launch_copy), profiler_text(profiler));

    const auto settings = *config::common_config::COMMON_CONFIG->lock();
    // One timestamp serves as the start of the elapsed time and as the record's last launch time.
    const std::uint64_t started = now_ms();
    // Opened once the account is settled, so a launch refused earlier leaves no run. Its
    // destructor ends the run also when the failure is rethrown below.
    const OutputRunGuard output_run(output::begin_run(
        installation_id, launch_copy.name, static_cast<std::size_t>(std::max(0, settings.console_settings.rows_limit))));

    const LaunchOutcome outcome = co_await run_launch(std::move(launch_copy), std::move(*selected.account), profiler, settings);
    const std::exception_ptr failure = outcome.failure;
    const bool closes_launcher = outcome.closes_launcher;
    if (failure) {
        // A stopped launch is the stop's to report, whatever the step made of it.
        if (runtime::is_cancellation(failure) || co_await stopped()) {
            // The stop waits for this task to unwind: the time is saved before
            // it answers. A cancelled task would throw at its next await.
            co_await boost::asio::this_coro::throw_if_cancelled(false);
            co_await count_play(outcome.game_ran, installation_id, started, account_id);
            std::rethrow_exception(failure);
        }
        log->error("{}", launch_error_debug(failure));
        // Idle and the error come before the played time, so the page does not wait for the files
        // to be written.
        co_await set_idle(installation_id);
        emit_game_error(failure);
        co_await count_play(outcome.game_ran, installation_id, started, account_id);
        co_return;
    }
    co_await set_idle(installation_id);
    co_await count_play(outcome.game_ran, installation_id, started, account_id);
    // Last, because closing the window starts the launcher's shutdown and the played time has to
    // be handed to the store before that.
    if (closes_launcher) close_launcher();
}

boost::asio::awaitable<void> stop_minecraft(std::string installation_id) {
    logger()->info("Stopping Minecraft session: {}", installation_id);
    // Without a handle there is nothing to abort, but the steps below still run, so a session left
    // marked as running returns to Idle.
    if (auto task = take_join_handle(installation_id)) {
        task->abort();
        // Wait until the launch has unwound, so that its game has ended when
        // the stop answers; the bound keeps a stuck step from holding the stop.
        try {
            // join ends with the aborted task's own exception, and the wait with a timeout after
            // 20 seconds. Both are swallowed, since the stop has to finish either way.
            co_await runtime::with_timeout(task->join(), kStopGrace);
        } catch (const std::exception&) {
        }
    }
    // Detached, so the stop does not wait for the lobby; a failure there is only logged.
    runtime::spawn(coop::on_game_exited(installation_id)).detach("coop", "Game exit hook failed: {}");
    co_await set_idle(installation_id);
    // A null payload clears the progress that the aborted launch may have left on the page.
    emit_quietly(downloader::reporter::kProgressEvent, "null");
}

}  // namespace wrenfold::game
