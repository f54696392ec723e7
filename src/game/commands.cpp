/*
 * Exposes launching and its state to the page as named commands. The three start_minecraft
 * variants all end in launch_minecraft_inner and differ only in the optional server and profiler
 * they pass; the getters return what the launch state, output and download reporter hold at that
 * moment. register_commands ties each function to its name and argument keys.
 */
#include "game/commands.hpp"

#include "game/downloader/reporter.hpp"
#include "platform/json/value.hpp"
#include "game/output.hpp"
#include "game/quick_start.hpp"
#include "game/sessions.hpp"

namespace wrenfold::game {

boost::asio::awaitable<void> start_minecraft(std::string installation_id) {
    co_await launch_minecraft_inner(std::move(installation_id), std::nullopt, std::nullopt);
}

boost::asio::awaitable<void> start_minecraft_connected(std::string installation_id, std::string server) {
    // An empty server text still makes a filled optional, which is not the same as the nullopt of
    // a plain start.
    std::optional<std::string> address = std::move(server);
    co_await launch_minecraft_inner(std::move(installation_id), std::move(address), std::nullopt);
}

boost::asio::awaitable<void> start_minecraft_with_profiler(std::string installation_id, std::string profiler) {
    // Parsed before the launch begins; an unknown word leaves this empty, and the launch then
    // equals a plain one.
    const auto kind = profiler::parse_profiler_kind(profiler);
    co_await launch_minecraft_inner(std::move(installation_id), std::nullopt, kind);
}

boost::asio::awaitable<std::map<std::string, GameState>> get_game_state() {
    const auto states = game_states();
    // Copied into an ordered map, so the reply lists the installations sorted by id.
    co_return std::map<std::string, GameState>(states.begin(), states.end());
}

boost::asio::awaitable<output::Snapshot> get_game_output() { co_return output::snapshot(); }

boost::asio::awaitable<std::vector<output::RunningGame>> get_running_games() { co_return output::running_games(); }

// The reporter keeps its last progress as JSON text; parsing it makes the reply a JSON value
// instead of a string.
boost::asio::awaitable<json::Value> get_download_progress() { co_return json::parse(downloader::reporter::last_progress()); }

void register_commands(ipc::CommandTable& t) {
    using ipc::Arg;
    using ipc::OptArg;
    using Id = Arg<std::string>;
    // Names and keys are the contract with the page: changing one here breaks its callers.
    // Arguments are listed in the order of the function's parameters.
    t.task("start_minecraft", &start_minecraft, Id{"installation"});
    t.task("start_minecraft_connected", &start_minecraft_connected, Id{"installation"}, Arg<std::string>{"server"});
    t.task("start_minecraft_with_profiler", &start_minecraft_with_profiler, Id{"installation"},
           Arg<std::string>{"profiler"});
    t.task("start_fast_minecraft", &start_fast_minecraft, Arg<installation::model::Installation>{"fastInstallation"},
           OptArg<bool>{"withOptifine"});
    t.task("stop_minecraft", &stop_minecraft, Id{"installation"});
    t.task("get_game_state", &get_game_state);
    t.task("get_game_output", &get_game_output);
    t.task("get_running_games", &get_running_games);
    t.task("get_download_progress", &get_download_progress);
}

}  // namespace wrenfold::game
