#pragma once

// Discord rich presence: what the user is doing in the launcher, shown under
// their name in Discord while `show_discord` is on. One worker thread owns
// the IPC connection; everyone else offers it jobs through the bounded queue
// JOBS (8 places) and never waits, except the clear at window close, which
// waits at most kClearBudget.

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/json/codec.hpp"

namespace wrenfold::ipc {
class CommandTable;
}

namespace wrenfold::discord {

// One request to the presence worker.
struct Job {
    // Connect when not connected (up to kConnectAttempts), then show the home status.
    struct Connect {};
    // Show `text` as the presence.
    struct SetActivity {
        std::string text;
    };
    // Clear the presence and close the connection, then acknowledge.
    struct Clear {
        std::promise<void> ack;
    };
    std::variant<Connect, SetActivity, Clear> kind;
};

inline constexpr std::size_t kQueueCapacity = 8;
inline constexpr int kConnectAttempts = 5;
inline constexpr std::chrono::milliseconds kClearBudget{700};

// Pauses and time-outs of the worker; tests shorten them.
struct Timings {
    std::chrono::milliseconds retry_pause{2000};  // between connection attempts
    std::chrono::milliseconds io_timeout{5000};   // each IPC read and write
};
void replace_timings(Timings timings);

// Tests: the application id and the button's site in place of the build's
// (nothing: none).
void replace_application_id(std::optional<std::string> id);
void replace_site_url(std::optional<std::string> url);

// Whether JOBS (and so the worker) exists.
bool jobs_created();

// Queues `job` without blocking; false, with a warning, when the queue is
// full or the worker is gone (the job is dropped).
bool offer(Job job);

// Queues `text` as the presence when `show_discord` is on.
void discord_ipc_set_activity(std::string text);

// Clears the presence and closes the connection, waiting at most kClearBudget.
void discord_ipc_disconnect();

// The command `discord_set_activity`: the translation of `key` (the key
// itself when no table has it) as the presence, when `show_discord` is on.
boost::asio::awaitable<void> discord_set_activity(std::string key);

// The locale of the presence texts: `language` up to its first "-".
std::string get_locale();

// What one presence update sends to Discord.
struct ActivityTimestamps {
    std::int64_t start = 0;  // Unix seconds
    static constexpr std::string_view json_name = "ActivityTimestamps";
    static constexpr auto json_fields() { return std::tuple{json::field<&ActivityTimestamps::start>("start")}; }
};
struct ActivityAssets {
    std::string large_image;
    std::string large_text;
    static constexpr std::string_view json_name = "ActivityAssets";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&ActivityAssets::large_image>("large_image"),
                          json::field<&ActivityAssets::large_text>("large_text")};
    }
};
struct ActivityButton {
    std::string label;
    std::string url;
    static constexpr std::string_view json_name = "ActivityButton";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&ActivityButton::label>("label"), json::field<&ActivityButton::url>("url")};
    }
};
struct Activity {
    std::string details;
    ActivityTimestamps timestamps;
    ActivityAssets assets;
    std::vector<ActivityButton> buttons;  // none without a site address
    static constexpr std::string_view json_name = "Activity";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&Activity::details>("details"),
                          json::field<&Activity::timestamps>("timestamps"),
                          json::field<&Activity::assets>("assets"),
                          json::field<&Activity::buttons>("buttons").omit_if_empty()};
    }
};

// The activity for `text` with the button `label`, started now.
Activity build_activity(std::string text, std::string label);

void register_commands(ipc::CommandTable& t);

}  // namespace wrenfold::discord
