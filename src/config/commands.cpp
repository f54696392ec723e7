#include "config/commands.hpp"

#include "config/common_storage.hpp"
#include "platform/log.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/text.hpp"
#include "util/http/api_error.hpp"
#include "util/http/client.hpp"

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
    {
        auto held = COMMON_CONFIG->lock();
        // The page's copy of the window geometry is never taken over.
        config.window_size = held->window_size;
        // Written under the lock, so saves land in the order of the changes.
        // A write the disk refuses is the answer, and the settings in memory
        // stay as they are in the file: the change would be gone at the next
        // start.
        try {
            api::config::save(config);
        } catch (const api::config::SaveError& e) {
            if (e.blocked())
                throw Error(fmt::format("The settings file {} cannot be read, so the change is not saved",
                                        text::quoted(CommonConfiguration::get_file_path())));
            throw;
        }
        *held = std::move(config);
        saved = *held;
    }
    log::get("config::common_config")->debug("Show discord: {}", saved.show_discord);
    if (const auto react = *on_saved.lock()) react(saved);
    co_return;
}

boost::asio::awaitable<std::uint16_t> check_proxy_connection(std::string url) {
    // The client of the settings as last saved; unsaved edits are not tried. A
    // proxy setting it could not use is the answer: going direct would test
    // something else.
    auto [client, proxy_problem] = util::http::get_checked_http_client();
    if (proxy_problem) throw Error(*proxy_problem, ErrorKind::Invalid);
    const auto timeout = util::http::configured_timeout();
    net::Request request;
    request.url = std::move(url);
    // The status is the answer: the body is never read.
    auto response = co_await util::http::open_within(client, std::move(request), timeout);
    if (!response)
        throw Error(fmt::format("Request timed out after {}", util::http::duration_text(timeout)), ErrorKind::Timeout);
    co_return response->status;
}

void register_commands(ipc::CommandTable& t) {
    t.task("get_common_config", &get_common_config);
    t.task("save_common_config", &save_common_config, ipc::Arg<CommonConfiguration>{"config"});
    t.task("check_proxy_connection", &check_proxy_connection, ipc::Arg<std::string>{"url"});
    common_storage::register_storage_commands(t);
}

}  // namespace wrenfold::config
