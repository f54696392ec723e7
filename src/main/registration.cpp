// The composition root of the command surface: the program's table holds
// the commands of every subsystem that is built, each added through its
// `<module>/commands.hpp`.

#include "api/news_repository/news_repository.hpp"
#include "api/skin/commands.hpp"
#include "api/version_list_repository/commands.hpp"
#include "config/commands.hpp"
#include "coop/commands.hpp"
#include "discord/discord.hpp"
#include "game/commands.hpp"
#include "installation/commands.hpp"
#include "installation/import/commands.hpp"
#include "installation/resource_store/commands.hpp"
#include "installation/snapshot/commands.hpp"
#include "ipc/command.hpp"
#include "java/commands.hpp"
#include "main/commands.hpp"
#include "modification/commands.hpp"
#include "modification/commands/modpack.hpp"
#include "profile/account_skins.hpp"
#include "profile/commands.hpp"
#include "profile/skin_library/commands.hpp"
#include "servers_catalog/servers_catalog.hpp"
#include "skins/commands.hpp"
#include "social/commands.hpp"
#include "updater_support/commands.hpp"
#include "util/http/commands.hpp"

namespace wrenfold::ipc {

// The table is built on the first call and handed out by reference from then on: a function-local
// static is initialized once, even when several threads ask at the same moment, and the others
// wait until it is complete. A new subsystem takes part only when its register_commands is called
// here.
const CommandTable& command_table() {
    static const CommandTable table = [] {
        CommandTable t;
        // After "::" lookup only namespaces and types count, so main here is wrenfold::main and
        // not the program's entry function.
        main::register_commands(t);
        config::register_commands(t);
        api::version_list_repository::register_commands(t);
        // What the start loads and recovers: the installations, their content and games.
        t.after_start([&t] {
            // These calls fill the same t as the ones outside. The callback holds t by reference,
            // a local of this initializer, so it counts on being run before the return below. A
            // command that reads what the start loads belongs in this group.
            installation::register_commands(t);
            installation::import::register_commands(t);
            game::register_commands(t);
            installation::resource_store::register_commands(t);
            installation::snapshot::register_commands(t);
            modification::register_commands(t);
            modification::commands::modpack::register_commands(t);
        });
        // Registered outside the after_start group, like the three modules at the top.
        profile::register_commands(t);
        profile::skin_library::register_commands(t);
        api::skin::register_commands(t);
        skins::register_commands(t);
        profile::account_skins::register_commands(t);
        util::http::register_commands(t);
        updater_support::register_commands(t);
        social::register_commands(t);
        servers_catalog::register_commands(t);
        api::news_repository::register_commands(t);
        java::register_commands(t);
        coop::register_commands(t);
        discord::register_commands(t);
        return t;
    }();
    return table;
}

}  // namespace wrenfold::ipc
