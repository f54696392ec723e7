/*
 * Runs the start as one coroutine: it loads the version lists and the installations, repairs what
 * earlier runs left half done, starts the services, waits for the main window and announces the
 * end of the start. The order matters, since recovery needs the loaded registry and the sweeps
 * come after the recovery. Work that nothing later waits for is spawned and detached. A failing
 * step is logged and the next one runs, while begin_start_step and the milestones record the
 * progress.
 */
#include "main/startup_task.hpp"

#include <chrono>
#include <utility>
#include <exception>

#include "analytics/analytics.hpp"
#include "api/version_list_repository/startup.hpp"
#include "config/folders.hpp"
#include "installation/content_cache.hpp"
#include "installation/resource_store/startup.hpp"
#include "installation/icons.hpp"
#include "installation/import/recovery.hpp"
#include "installation/leftovers.hpp"
#include "installation/registry.hpp"
#include "ipc/command.hpp"
#include "installation/snapshot/restore_journal.hpp"
#include "main/shell_commands.hpp"
#include "main/start_step.hpp"
#include "modification/kept_downloads.hpp"
#include "modification/modpacks/journal.hpp"
#include "modification/modpacks/staging.hpp"
#include "modification/modpacks/update.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/task.hpp"
#include "profile/startup.hpp"
#include "startup_timing/startup_timing.hpp"
#include "util/window/main_window_wait.hpp"
#include "util/window/window.hpp"

namespace wrenfold::main {

using startup_timing::Milestone;
namespace asio = boost::asio;

namespace {

const auto& logger() {
    static const auto log = log::get("Wrenfold");
    return log;
}

// Marks a milestone when the task that holds it ends, whatever its outcome.
class MarkOnExit {
  public:
    explicit MarkOnExit(Milestone m) : milestone_(m) {}
    // Not copyable, since the destructor of a copy would mark the milestone a second time.
    MarkOnExit(const MarkOnExit&) = delete;
    MarkOnExit& operator=(const MarkOnExit&) = delete;
    ~MarkOnExit() { startup_timing::mark(milestone_); }

  private:
    Milestone milestone_;
};

// Marks "hardware_info_sent" itself, on every path.
asio::awaitable<void> send_hardware_info_task() {
    co_await analytics::AnalyticsManager::send_hardware_info();
}

asio::awaitable<void> device_connection_starter() {
    // A named local, so it lives until the coroutine ends; an unnamed temporary would mark at the
    // end of this line.
    const MarkOnExit mark(Milestone::WebsocketConnected);
    analytics::AnalyticsManager::connect_to_websocket();
    // Makes this function a coroutine although it awaits nothing, so that it can be spawned like
    // the other tasks.
    co_return;
}

asio::awaitable<void> account_refresh_task() {
    // Lives in the coroutine's frame across the await, so the mark is set when the refresh has
    // finished or thrown, not when it begins.
    const MarkOnExit mark(Milestone::MsaRefreshed);
    co_await profile::refresh_microsoft_accounts();
}

// Runs one step; a failure is logged with `message` and start-up goes on.
template <class F>
void step(F&& f, const char* message) {
    // For plain calls only: a coroutine passed as f would hand back an awaitable that nobody
    // awaits, which is why the awaited steps below carry their own try. The message is a format
    // string checked only at run time and needs one {} for the error text.
    try {
        f();
    } catch (...) {
        logger()->warn(fmt::runtime(message), error_text(std::current_exception()));
    }
}

}  // namespace

asio::awaitable<void> startup_task(installation::EarlierRuns earlier) {
    // What earlier runs left is what was made before this moment.
    const auto started = std::chrono::system_clock::now();
    begin_start_step(StartStep::Versions);
    try {
        co_await api::version_list_repository::initialize();
    } catch (...) {
        logger()->error("Failed to publish version lists: {}", error_text(std::current_exception()));
    }
    // Set after a failure too: the milestone says that the step is over, not that the lists are
    // there.
    startup_timing::mark(Milestone::VersionsRepoPublished);

    begin_start_step(StartStep::Installations);
    // The recoveries below work on the registry loaded here, so this comes before them.
    step([] { installation::initialize_registry(); }, "Failed to load installations: {}");
    begin_start_step(StartStep::Recovery);
    // Before anything lists the installations: one whose modpack install was cut short goes.
    try {
        co_await modification::modpacks::recover_interrupted_installs();
    } catch (...) {
        logger()->warn("Failed to recover interrupted modpack installs: {}", error_text(std::current_exception()));
    }
    try {
        co_await installation::import::recovery::recover_interrupted_imports();
    } catch (...) {
        logger()->warn("Failed to recover interrupted imports: {}", error_text(std::current_exception()));
    }
    // Restores first: recovering an update may restore.
    try {
        co_await installation::snapshot::recover_interrupted_restores();
        // Shares one try with the restores: if those throw, the updates are not recovered in this
        // run, because they may rely on a finished restore.
        co_await modification::modpacks::recover_interrupted_updates();
    } catch (...) {
        logger()->warn("Failed to recover interrupted restores and updates: {}", error_text(std::current_exception()));
    }
    step([] { installation::content_cache::recover_interrupted_adds(config::folders::operations_dir()); },
         "Failed to take back interrupted adds: {}");
    startup_timing::mark(Milestone::InstallationsLoaded);

    // From here on tasks run beside the start. Each is detached with a log name and a message for
    // its failure, so an error in one of them does not reach this coroutine.
    runtime::spawn(send_hardware_info_task()).detach("analytics", "Start event failed: {}");
    runtime::spawn(device_connection_starter()).detach("analytics", "Device connection failed: {}");
    runtime::spawn(modification::modpacks::sweep_stale_staging())
        .detach("modification::modpacks", "Failed to sweep modpack staging: {}");
    runtime::spawn(installation::resource_store::sweep_stale_temporaries())
        .detach("installation", "Failed to sweep unfinished resource store writes: {}");
    // The moment taken at the top goes along, so what this run has made since then is not counted
    // as a leftover. earlier is moved away and must not be used below.
    runtime::spawn(installation::sweep_leftovers(started, std::move(earlier)))
        .detach("installation", "Failed to sweep what an earlier run left: {}");
    // After the recovery: a half-made installation's files are then held by the kept folder alone.
    runtime::spawn(runtime::spawn_blocking([] {
        modification::content::kept::sweep(modification::content::kept::default_folder());
    })).detach("modification::kept", "Failed to sweep the kept downloads: {}");

    begin_start_step(StartStep::Store);
    step([] { installation::resource_store::migrate_legacy_store(); },
         "Failed to migrate the resource store: {}");
    begin_start_step(StartStep::Services);
    step([] { profile::start_oauth_server(); }, "Failed to start the sign-in listener: {}");
    startup_timing::mark(Milestone::OauthServerBound);

    step([] { installation::load_icons(); }, "Failed to load installation icons: {}");
    startup_timing::mark(Milestone::IconsLoaded);

    // Not awaited, so a slow network cannot delay the window step.
    runtime::spawn(account_refresh_task()).detach("profile", "Failed to refresh Microsoft accounts: {}");

    begin_start_step(StartStep::Window);
    // Suspends until the main window has been set; the announcement below needs it to emit.
    co_await util::window::main_window_set();
    startup_timing::mark(Milestone::WindowReady);

    // Held for the whole announcement, so that no other event slips in
    // between the flag and "launcher:start".
    util::window::with_main_window([](util::window::Window* window) {
        // Comes before the window check, so that the starting state ends even when there is no
        // window to tell.
        ipc::set_starting(false);
        if (!window) {
            logger()->error("MAIN_WINDOW not initialized; skipping launcher:start emit");
            return;
        }
        logger()->info("Launcher load done!");
        // Set before the emit, so that a page which reacts to the event by asking
        // has_launcher_start gets true. Without a window the return above leaves it false.
        util::window::IS_LAUNCHER_STARTED = true;
        // Caught here so that a failed emit still lets the milestone, the timeline and the refresh
        // below follow; the flag stays set, and a page can ask for it.
        try {
            window->emit("launcher:start", "true");
        } catch (const std::exception& e) {
            logger()->warn("Failed to emit launcher:start event: {}", e.what());
        }
        startup_timing::mark(Milestone::LauncherStartEmitted);
        startup_timing::log_timeline();
    });
    // Only now: its requests would compete with the start.
    api::version_list_repository::start_refresh();
}

}  // namespace wrenfold::main
