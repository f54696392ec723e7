#include "main/startup_task.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "analytics/startup.hpp"
#include "api/version_list_repository/startup.hpp"
#include "installation/resource_store/startup.hpp"
#include "installation/icons.hpp"
#include "installation/registry.hpp"
#include "main/shell_commands.hpp"
#include "modification/commands/staging.hpp"
#include "platform/log.hpp"
#include "platform/runtime/task.hpp"
#include "profile/startup.hpp"
#include "startup_timing/startup_timing.hpp"
#include "util/window/window.hpp"

namespace wrenfold::main {

using startup_timing::Milestone;
namespace asio = boost::asio;

namespace {

const auto& logger() {
    static const auto log = log::get("Wrenfold");
    return log;
}

std::string what(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

asio::awaitable<void> send_hardware_info_task() {
    try {
        co_await analytics::send_hardware_info();
    } catch (...) {
        logger()->warn("analytics: start event failed: {}", what(std::current_exception()));
    }
    startup_timing::mark(Milestone::HardwareInfoSent);
}

asio::awaitable<void> device_connection_starter() {
    try {
        co_await analytics::connect_to_websocket();
    } catch (...) {
        logger()->warn("analytics: device connection failed: {}", what(std::current_exception()));
    }
    startup_timing::mark(Milestone::WebsocketConnected);
}

asio::awaitable<void> staging_sweep_task() {
    try {
        co_await modification::commands::sweep_stale_staging();
    } catch (...) {
        logger()->warn("Failed to sweep modpack staging: {}", what(std::current_exception()));
    }
}

asio::awaitable<void> account_refresh_task() {
    try {
        co_await profile::refresh_microsoft_accounts();
    } catch (...) {
        logger()->warn("Failed to refresh Microsoft accounts: {}", what(std::current_exception()));
    }
    startup_timing::mark(Milestone::MsaRefreshed);
}

// Runs one step; a failure is logged with `message` and start-up goes on.
template <class F>
void step(F&& f, const char* message) {
    try {
        f();
    } catch (...) {
        logger()->warn(fmt::runtime(message), what(std::current_exception()));
    }
}

}  // namespace

asio::awaitable<void> startup_task() {
    try {
        co_await api::version_list_repository::initialize();
    } catch (...) {
        logger()->error("Failed to publish version lists: {}", what(std::current_exception()));
    }
    startup_timing::mark(Milestone::VersionsRepoPublished);

    step([] { installation::initialize_registry(); }, "Failed to load installations: {}");
    startup_timing::mark(Milestone::InstallationsLoaded);

    runtime::spawn(send_hardware_info_task()).detach();
    runtime::spawn(device_connection_starter()).detach();
    runtime::spawn(staging_sweep_task()).detach();

    step([] { installation::resource_store::migrate_legacy_store(); },
         "Failed to migrate the resource store: {}");
    step([] { profile::start_oauth_server(); }, "Failed to start the sign-in listener: {}");
    startup_timing::mark(Milestone::OauthServerBound);

    step([] { installation::load_icons(); }, "Failed to load installation icons: {}");
    startup_timing::mark(Milestone::IconsLoaded);

    runtime::spawn(account_refresh_task()).detach();

    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!util::window::has_main_window()) {
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
    }
    startup_timing::mark(Milestone::WindowReady);

    // Held for the whole announcement, so that no other event slips in
    // between the flag and "launcher:start".
    util::window::with_main_window([](util::window::Window* window) {
        if (!window) {
            logger()->error("MAIN_WINDOW not initialized; skipping launcher:start emit");
            return;
        }
        logger()->info("Launcher load done!");
        IS_LAUNCHER_STARTED = true;
        try {
            window->emit("launcher:start", "true");
        } catch (const std::exception& e) {
            logger()->warn("Failed to emit launcher:start event: {}", e.what());
        }
        startup_timing::mark(Milestone::LauncherStartEmitted);
        startup_timing::log_timeline();
    });
}

}  // namespace wrenfold::main
