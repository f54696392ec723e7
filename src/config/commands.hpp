#pragma once

// The settings commands: read and save; and the storage ones.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "config/common_config.hpp"
#include "ipc/command.hpp"

namespace wrenfold::config {

// A deep copy of the settings.
boost::asio::awaitable<common_config::CommonConfiguration> get_common_config();

// What a saved change means to the live objects of rooms above this one
// (the Discord presence, the shared HTTP client): main::wire_modules sets it.
void set_on_settings_saved(std::function<void(const common_config::CommonConfiguration& saved)> react);

// Replaces the settings (keeping the live window geometry), saves them, then
// runs the reaction set by set_on_settings_saved.
boost::asio::awaitable<void> save_common_config(common_config::CommonConfiguration config);

// The settings, storage and cache commands.
void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::config
