#pragma once

// The launcher's own updates: the update channel, the update offer of the
// channel on the launcher backend, installing it with progress events, and
// the release list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/common_config.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::ipc {
class CommandTable;
}

namespace wrenfold::updater_support {

class Updater;

// "supported" when this copy runs as an AppImage (desktop::own_appimage),
// else "notAnAppImage".
std::string updater_install_support();

// The launcher's update channel from the settings.
config::common_config::UpdateChannel configured_channel();

// The answer of check_for_update when an update is offered.
struct AvailableUpdate {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;  // text, never markup

    static constexpr std::string_view json_name = "AvailableUpdate";
    static constexpr auto json_fields() {
        return std::tuple{
            json::field<&AvailableUpdate::version>("version"),
            json::field<&AvailableUpdate::current_version>("currentVersion"),
            json::field<&AvailableUpdate::notes>("notes"),
        };
    }
};

// The payload of "updater://progress".
struct DownloadProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> content_length;

    static constexpr std::string_view json_name = "DownloadProgress";
    static constexpr auto json_fields() {
        return std::tuple{
            json::field<&DownloadProgress::downloaded>("downloaded"),
            json::field<&DownloadProgress::content_length>("contentLength"),
        };
    }
};

struct LauncherRelease {
    std::string version;
    std::string channel;
    std::string notes;  // text, never markup
    std::optional<std::string> pub_date;

    static constexpr std::string_view json_name = "LauncherRelease";
    static constexpr auto json_fields() {
        return std::tuple{
            json::field<&LauncherRelease::version>("version").required(),
            json::field<&LauncherRelease::channel>("channel").required(),
            json::field<&LauncherRelease::notes>("notes").required(),
            json::field<&LauncherRelease::pub_date>("pub_date"),
        };
    }
};

struct LauncherReleasePage {
    std::vector<LauncherRelease> items;
    std::uint32_t page = 0;
    std::uint32_t page_count = 0;
    std::uint32_t total = 0;

    static constexpr std::string_view json_name = "LauncherReleasePage";
    static constexpr auto json_fields() {
        return std::tuple{
            json::field<&LauncherReleasePage::items>("items").required(),
            json::field<&LauncherReleasePage::page>("page").required(),
            json::field<&LauncherReleasePage::page_count>("page_count").required(),
            json::field<&LauncherReleasePage::total>("total").required(),
        };
    }
};

// The update-signing public key (a minisign public key): the build's, unless
// replaced. Empty when the build names none.
std::string update_public_key();
// Replaces the key (tests); nothing puts the build's key back.
void replace_update_public_key(std::optional<std::string> key);

// A ready updater for the channel configured now. Throws
// config::origins::NotConfigured without a backend host, else Error with the
// display text of what failed.
Updater updater();

// The offer of the configured channel, if any.
boost::asio::awaitable<std::optional<AvailableUpdate>> check_for_update();
// Checks again, then downloads, verifies and installs what that check found,
// sending "updater://progress". Does not restart the launcher.
boost::asio::awaitable<void> download_and_install_update();
// One page of the configured channel's release list.
boost::asio::awaitable<LauncherReleasePage> get_launcher_releases(std::uint32_t page,
                                                                  std::uint32_t page_size);

// The one place progress events leave from.
void send_progress(const DownloadProgress& progress);

}  // namespace wrenfold::updater_support
