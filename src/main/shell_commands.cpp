/*
 * Adds the shell's commands to the table it is given, most of them thin calls into the subsystem
 * that holds the answer. Handlers given to main_thread are plain functions that return their value
 * directly, while those given to task are coroutines. Arguments are described after the handler,
 * one descriptor for each of its parameters.
 */
#include "main/shell_commands.hpp"

#include <cstdlib>

#include "cancellation/cancellation.hpp"
#include "coop/commands/deep_link.hpp"
#include "host_info/host_info.hpp"
#include "main/start_step.hpp"
#include "main/window_events.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"
#include "startup_timing/startup_timing.hpp"
#include "updater_support/updater_support.hpp"
#include "util/font/font.hpp"
#include "util/window/window.hpp"

namespace wrenfold::main {

void register_shell_commands(ipc::CommandTable& t) {
    // startup_task sets this flag just before it emits "launcher:start", so a page that loaded too
    // late for the event can still learn here that the start is over.
    t.main_thread("has_launcher_start", [] { return util::window::IS_LAUNCHER_STARTED.load(); });
    t.main_thread("get_start_step", [] { return current_start_step(); });
    t.main_thread("startup_timeline", [] { return startup_timing::timeline(); });
    t.main_thread("get_build_time", [] { return host_info::get_build_time(); });
    t.main_thread("get_build_info", [] { return host_info::get_build_info(); });
    t.main_thread("updater_install_support", [] { return updater_support::updater_install_support(); });
    t.main_thread("take_pending_deep_link", [] { return coop::commands::take_pending_deep_link(); });
    // The descriptor's "close" names the argument that arrives as the lambda's bool.
    t.main_thread(
        "answer_close_request", [](bool close) { answer_close_request(close); }, ipc::Arg<bool>{"close"});
    // The developer tools open from the page's own shortcut; the command only
    // proves that the calling window can be named.
    t.main_thread(
        "open_devtools", [](const std::shared_ptr<util::window::Window>&) {}, ipc::CallingWindow{});

    t.task("get_available_ram",
           []() -> boost::asio::awaitable<std::uint64_t> { co_return host_info::get_available_ram(); });
    t.task("get_host_info", []() -> boost::asio::awaitable<std::vector<std::string>> {
        co_return host_info::get_host_info();
    });
    t.task("get_installed_font_families",
           []() -> boost::asio::awaitable<std::vector<util::font::InstalledFontFamily>> {
               // Listing the fonts is blocking work, so it goes through spawn_blocking and the
               // coroutine suspends until the list is there.
               co_return co_await runtime::spawn_blocking(
                   [] { return util::font::get_installed_font_families(); });
           });
    t.task(
        "cancel_download",
        [](std::string id) -> boost::asio::awaitable<void> {
            // Nothing is awaited: the command answers as soon as this call returns, and the id
            // alone says which download is meant.
            cancellation::cancel_download(id);
            co_return;
        },
        ipc::Arg<std::string>{"id"});
    t.task(
        "cancel_import",
        [](std::string id) -> boost::asio::awaitable<void> {
            cancellation::cancel_import(id);
            co_return;
        },
        ipc::Arg<std::string>{"id"});
}

}  // namespace wrenfold::main
