#pragma once

// The launch commands of the page: start, stop and list launches.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "game/launch_state.hpp"
#include "game/output.hpp"
#include "ipc/command.hpp"
#include "platform/json/value.hpp"

namespace wrenfold::game {

boost::asio::awaitable<void> start_minecraft(std::string installation_id);
boost::asio::awaitable<void> start_minecraft_connected(std::string installation_id, std::string server);
// "jfr" and "visualvm"/"visual_vm" choose a profiler; any other word launches without one.
boost::asio::awaitable<void> start_minecraft_with_profiler(std::string installation_id, std::string profiler);
// Every installation that is not idle, by id.
boost::asio::awaitable<std::map<std::string, GameState>> get_game_state();
// The kept output of the latest launches, for the console page.
boost::asio::awaitable<output::Snapshot> get_game_output();
// The installations whose game process runs, loaded or not.
boost::asio::awaitable<std::vector<output::RunningGame>> get_running_games();
// The launch download's last progress report (null when none runs).
boost::asio::awaitable<json::Value> get_download_progress();

void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::game
