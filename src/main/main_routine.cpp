#include "main/main_routine.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "cancellation/cancellation.hpp"
#include "config/common_config.hpp"
#include "config/folders.hpp"
#include "config/settings_save.hpp"
#include "discord/discord.hpp"
#include "installation/leftovers.hpp"
#include "installation/resource_store/startup.hpp"
#include "ipc/command.hpp"
#include "main/startup_task.hpp"
#include "main/wiring.hpp"
#include "platform/desktop/instance.hpp"
#include "platform/download/part_file.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/text.hpp"
#include "profile/startup.hpp"
#include "startup_timing/startup_timing.hpp"

namespace wrenfold::main {

using startup_timing::Milestone;

bool hold_launcher_lock(std::string_view program) {
    static std::optional<desktop::InstanceLock> held;
    if (held) return true;
    const auto file = config::folders::lock_file();
    const std::string name(program);
    try {
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        held = desktop::InstanceLock::try_acquire(file);
        if (held) {
            // No start sweeps this run's part files while it holds the lock.
            download::part_files_unshared();
            return true;
        }
        std::fprintf(stderr, "%s: a Wrenfold launcher is already running on %s\n", name.c_str(),
                     text::display(file.parent_path()).c_str());
        return false;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: going on without the launcher lock: %s\n", name.c_str(), e.what());
        return true;
    }
}

crash_report::Guard start_launcher(const MainRoutineOptions& options) {
    startup_timing::init();
    // Attached before the first document is read, so that an unreadable
    // settings or accounts document reaches the log file.
    logging::LoggerOptions log_options;
    log_options.to_stdout = options.log_to_stdout;
    logging::attach_sentry_logger(log_options);

    auto guard = logging::init_crash_reporting();
    logging::set_channel_tag();  // the first use of the settings loads them
    startup_timing::mark(Milestone::SentryInit);

    profile::load_profiles_config();
    startup_timing::mark(Milestone::ProfilesConfigLoaded);
    wire_modules();

    ipc::set_starting(true);
    // Before anything of this run can make a part file; those wait for its mark, the start does not.
    runtime::spawn(startup_task(installation::begin_run())).detach();

    if (config::common_config::COMMON_CONFIG->lock()->show_discord)
        discord::offer(discord::Job{discord::Job::Connect{}});
    log::get("Wrenfold")->info("Start load launcher!");
    startup_timing::mark(Milestone::BuilderStart);
    return guard;
}

void shut_down(std::chrono::milliseconds grace) {
    config::common_config::save_settings_or_log();
    installation::resource_store::flush_all_stores();
    if (runtime::is_running()) runtime::stop(grace);
    // After the stop: the downloads it ended have taken their part files away.
    installation::mark_clean_end();
}

bool cancel_running_operations(std::chrono::steady_clock::time_point deadline) {
    auto& registry = cancellation::active_downloads();
    const std::size_t cancelled = registry.cancel_all();
    if (cancelled > 0) log::get("main")->info("Cancelling {} running operation(s) before the end", cancelled);
    const bool settled = registry.wait_until_none(deadline);
    if (!settled)
        log::get("main")->warn("{} operation(s) had not ended by the end's bound; going on without them",
                               registry.active_count());
    return settled;
}

}  // namespace wrenfold::main
