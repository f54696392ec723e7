/*
 * Connects modules through callbacks, so that none of them has to include the other. wire_modules
 * only hands over the functions; the work happens later, when the receiving module calls them. The
 * lambdas capture nothing, so there is no object they could outlive.
 */
#include "main/wiring.hpp"

#include <optional>
#include <string>

#include "config/commands.hpp"
#include "config/common_storage.hpp"
#include "coop/account.hpp"
#include "coop/lobby.hpp"
#include "discord/discord.hpp"
#include "game/launch_state.hpp"
#include "installation/registry_view.hpp"
#include "installation/busy.hpp"
#include "platform/runtime/task.hpp"
#include "profile/profiles_manager.hpp"
#include "profile/wrenfold_profile.hpp"
#include "util/http/client.hpp"

namespace wrenfold::main {

namespace {

namespace wp = profile::wrenfold_profile;

// Co-op sees only the id and the nickname; the access token reaches it through its own callback.
coop::Account coop_account(const wp::WrenfoldAccount& a) {
    return {a.id, a.nickname};
}

// Awaits the account module's lookup, whereas stored_account answers without suspending, from the
// profile that profiles_manager holds.
boost::asio::awaitable<std::optional<coop::Account>> refreshed_account() {
    const auto account = co_await wp::wrenfold_account();
    if (!account) co_return std::nullopt;
    co_return coop_account(*account);
}

std::optional<coop::Account> stored_account() {
    const auto profile = profile::profiles_manager::wrenfold_profile();
    if (!profile) return std::nullopt;
    return coop_account(wp::WrenfoldAccount::of(*profile));
}

}  // namespace

void wire_modules() {
    // The lobby follows the backend account: another account leaves it.
    wp::on_account_changed([] {
        // Detached, so the account change does not wait for the lobby; a failure is only logged.
        runtime::spawn(coop::on_account_changed()).detach("coop", "coop: the account-change hook failed: {}");
    });
    coop::set_account_source({
        .access_token = [] { return wp::access_token(); },
        .is_signed_in = [] { return wp::is_signed_in(); },
        .account = [] { return refreshed_account(); },
        .current = [] { return stored_account(); },
    });
    // A saved change reaches the presence and the shared HTTP client (its
    // proxy and time-out).
    config::set_on_settings_saved([](const config::common_config::CommonConfiguration& saved) {
        // Runs at each save, whichever setting changed, so connecting may be offered repeatedly
        // and the HTTP client is replaced each time.
        if (saved.show_discord)
            discord::offer(discord::Job{discord::Job::Connect{}});
        else
            discord::discord_ipc_disconnect();
        util::http::replace_http_client();
    });
    // Rooms below the game ask it whether a launch is under way.
    installation::set_session_check([](std::string_view id) { return game::game_state(id).has_value(); });
    // The storage page asks these functions anew rather than keeping lists given at start-up.
    config::common_storage::set_storage_sources({
        .installations = [] { return installation::installation_paths(); },
        .any_session_active = [] { return game::any_session_active(); },
    });
}

}  // namespace wrenfold::main
