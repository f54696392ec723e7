#include "coop/commands.hpp"

#include "coop/commands/join.hpp"
#include "coop/commands/lobby.hpp"
#include "ipc/command.hpp"

namespace wrenfold::coop {

void register_commands(ipc::CommandTable& t) {
    using ipc::Arg;
    using ipc::OptArg;
    using Text = Arg<std::string>;
    t.task("create_lobby", &commands::create_lobby, Text{"installationId"},
           OptArg<model::CompatibilityPolicy>{"compatibility"});
    t.task("change_lobby_installation", &commands::change_lobby_installation, Text{"installationId"});
    t.task("close_lobby", &commands::close_lobby);
    t.task("leave_lobby", &commands::leave_lobby);
    t.task("kick_lobby_player", &commands::kick_lobby_player, Text{"uuid"});
    t.task("join_lobby", &commands::join_lobby, Text{"sessionId"});
    t.task("get_lobby_installation_options", &commands::get_lobby_installation_options);
    t.task("get_lobby_candidates", &commands::get_lobby_candidates);
    t.task("prepare_lobby_installation", &commands::prepare_lobby_installation, OptArg<std::string>{"installationId"},
           OptArg<bool>{"createNew"});
    t.task("refresh_lobby", &commands::refresh_lobby, Text{"sessionId"});
    t.task("coop_service_online", &commands::coop_service_online);
    t.task("get_lobby_state", &commands::get_lobby_state);
    t.blocking("get_lobby_mod_share", &commands::get_lobby_mod_share, Text{"installationId"});
}

}  // namespace wrenfold::coop
