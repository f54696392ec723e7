#include "config/commands.hpp"

#include "config/common_storage.hpp"
#include "config/settings_save.hpp"
#include "platform/log.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/text.hpp"

namespace wrenfold::config {

using common_config::COMMON_CONFIG;
using common_config::CommonConfiguration;

namespace {
sync::Guarded<std::function<void(const CommonConfiguration&)>> on_saved;
}  // namespace

void set_on_settings_saved(std::function<void(const CommonConfiguration& saved)> react) {
    *on_saved.lock() = std::move(react);
}

boost::asio::awaitable<CommonConfiguration> get_common_config() {
    co_return COMMON_CONFIG->copy();
}

boost::asio::awaitable<void> save_common_config(CommonConfiguration config) {
    CommonConfiguration saved;
    // A write the disk refuses is the answer, and the settings in memory stay
    // as they are in the file: the change would be gone at the next start.
    try {
        saved = common_config::change_settings([&config](CommonConfiguration& settings) {
            // The page's copy of the window geometry is never taken over.
            const auto window_size = settings.window_size;
            settings = config;
            settings.window_size = window_size;
        });
    } catch (const document::SaveError& e) {
        if (e.blocked())
            throw Error(fmt::format("The settings file {} cannot be read, so the change is not saved",
                                    text::quoted(CommonConfiguration::get_file_path())));
        throw;
    }
    log::get("config::common_config")->debug("Show discord: {}", saved.show_discord);
    if (const auto react = *on_saved.lock()) react(saved);
    co_return;
}

void register_commands(ipc::CommandTable& t) {
    t.task("get_common_config", &get_common_config);
    t.task("save_common_config", &save_common_config, ipc::Arg<CommonConfiguration>{"config"});
    common_storage::register_storage_commands(t);
}

}  // namespace wrenfold::config
