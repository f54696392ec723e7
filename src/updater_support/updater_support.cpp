/*
 * Builds the updater for the channel in the settings and wraps its check and install in calls
 * whose errors carry a display text. Both calls go through updater(), which reads the channel and
 * the public key afresh, so a change to either counts from the next call on. Installing does not
 * reuse the answer of an earlier check: it checks again and takes what it finds then. The release
 * list goes another way, as an API request to the same backend. The public key is the one state
 * kept here, behind a mutex.
 */
#include "updater_support/updater_support.hpp"

#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "config/origins.hpp"
#include "host_info/version.hpp"
#include "ipc/command.hpp"
#include "platform/desktop/appimage.hpp"
#include "platform/net/error.hpp"
#include "platform/net/url.hpp"
#include "platform/text.hpp"
#include "updater_support/updater.hpp"
#include "util/http/api_request.hpp"
#include "util/window/window.hpp"

#ifndef WRENFOLD_UPDATER_PUBLIC_KEY
#define WRENFOLD_UPDATER_PUBLIC_KEY ""
#endif

namespace wrenfold::updater_support {

using boost::asio::awaitable;
using config::common_config::UpdateChannel;

namespace {

constexpr std::string_view kCheckPath = "/api/v1/updater/public/new-updater/check";
constexpr std::string_view kReleasesPath = "/api/v1/updater/public/new-updater/releases";

std::string_view channel_text(UpdateChannel channel) {
    return channel == UpdateChannel::Beta ? "beta" : "stable";
}

struct KeyHolder {
    std::mutex mutex;
    std::string key{WRENFOLD_UPDATER_PUBLIC_KEY};
};

// The holder is created on the first call, and C++ makes that initialisation thread-safe; the
// mutex inside covers the reads and replacements that follow.
KeyHolder& key_holder() {
    static KeyHolder holder;
    return holder;
}

}  // namespace

std::string updater_install_support() {
    const char* appimage = desktop::own_appimage();
    // The null test comes first because the other two read the text. An empty path, or one that is
    // not UTF-8, counts as no AppImage.
    const bool usable = appimage && *appimage && text::is_valid_utf8(appimage);
    return usable ? "supported" : "notAnAppImage";
}

config::common_config::UpdateChannel configured_channel() {
    return config::common_config::COMMON_CONFIG->lock()->network_settings.update_channel;
}

// Returns a copy made under the lock, so a later replacement cannot change the string a caller
// already holds.
std::string update_public_key() {
    auto& h = key_holder();
    std::lock_guard g(h.mutex);
    return h.key;
}

void replace_update_public_key(std::optional<std::string> key) {
    auto& h = key_holder();
    std::lock_guard g(h.mutex);
    h.key = key ? std::move(*key) : std::string(WRENFOLD_UPDATER_PUBLIC_KEY);
}

Updater updater() {
    // fmt turns each doubled brace into a single one, so four braces come out as two and the
    // placeholders survive for the updater to fill in.
    const std::string endpoint =
        fmt::format("{}{}/{}/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}",
                    config::origins::require("backend"), kCheckPath, channel_text(configured_channel()));
    try {
        net::Url::parse(endpoint, true);
    } catch (const net::Error& e) {
        throw Error(fmt::format("updater endpoint is not a valid url: {}", e.what()), classify(e));
    }
    // Optional because the builder has no default constructor and has to outlive the try block;
    // two separate blocks keep set-up and build failures under different texts.
    std::optional<UpdaterBuilder> builder;
    try {
        builder.emplace(
            UpdaterBuilder(std::string(host_info::kVersion), update_public_key()).endpoints({endpoint}));
    } catch (const UpdaterError& e) {
        throw Error(fmt::format("failed to set the updater endpoint: {}", e.what()), classify(e));
    }
    try {
        return std::move(*builder).build();
    } catch (const UpdaterError& e) {
        throw Error(fmt::format("failed to build the updater: {}", e.what()), classify(e));
    }
}

namespace {

// The coroutine holds u by reference, so the caller must keep it alive until the await ends; both
// callers hold it in their own frame.
awaitable<std::optional<Update>> check_with(const Updater& u) {
    try {
        co_return co_await u.check();
    } catch (const UpdaterError& e) {
        throw Error(fmt::format("update check failed: {}", e.what()), classify(e));
    }
}

}  // namespace

awaitable<std::optional<AvailableUpdate>> check_for_update() {
    const Updater u = updater();
    auto update = co_await check_with(u);
    if (!update) co_return std::nullopt;
    co_return AvailableUpdate{update->version(), update->current_version(), update->notes()};
}

awaitable<void> download_and_install_update() {
    const Updater u = updater();
    const auto update = co_await check_with(u);
    // The offer the user saw may have been withdrawn since, so an empty second check is an error
    // here and not a quiet success.
    if (!update) throw Error("no update is available any more");
    std::uint64_t downloaded = 0;
    const auto on_chunk = [&downloaded](std::size_t length, std::optional<std::uint64_t> total) {
        // Saturates instead of wrapping: with the count 3 below the maximum and a piece of 10
        // bytes, room is 3, so 3 is added and the count stays at the maximum.
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - downloaded;
        downloaded += length > room ? room : length;
        send_progress({downloaded, total});
    };
    try {
        co_await update->download_and_install(on_chunk, [] {});
    } catch (const UpdaterError& e) {
        throw Error(fmt::format("update install failed: {}", e.what()), classify(e));
    }
}

awaitable<LauncherReleasePage> get_launcher_releases(std::uint32_t page, std::uint32_t page_size) {
    auto url = config::origins::join("backend", kReleasesPath);
    if (!url) throw config::origins::NotConfigured("backend");
    auto request = util::http::ApiRequest("GET", std::move(*url))
                       .query({{"channel", std::string(channel_text(configured_channel()))},
                               {"page", std::to_string(page)},
                               {"pageSize", std::to_string(page_size)}});
    request.context = "launcher releases";
    request.retry = util::http::RetryPolicy::remote_read();
    co_return co_await std::move(request).json<LauncherReleasePage>();
}

void send_progress(const DownloadProgress& progress) {
    // Every window of the application hears the progress; one that is gone
    // simply misses it.
    util::window::emit_to_all("updater://progress", progress);
}

}  // namespace wrenfold::updater_support
