#include "coop/commands/join.hpp"

#include <algorithm>

#include "coop/api.hpp"
#include "coop/commands/lobby.hpp"
#include "coop/deep_link.hpp"
#include "coop/events.hpp"
#include "coop/lobby.hpp"
#include "coop/mods.hpp"
#include "coop/runtime.hpp"
#include "coop/servers_dat.hpp"
#include "coop/ws.hpp"
#include "installation/commands.hpp"
#include "modification/modpacks/install.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/parallel.hpp"

namespace wrenfold::coop::commands {

namespace {

using installation::model::Installation;
using model::LobbyKind;
using model::LobbyRuntime;
using model::ModRef;
using util::http::ApiError;
using wrenfold::runtime::spawn_blocking;

[[noreturn]] void fail(std::string_view key) {
    throw Error(std::string(key));
}

awaitable<std::vector<LocalBuild>> local_builds_async() {
    auto read = [] { return local_builds(); };
    co_return co_await spawn_blocking(std::move(read));
}

// The active lobby's build, or none.
awaitable<std::optional<LobbyRuntime>> active_runtime() {
    auto coop = co_await COOP.lock();
    if (!coop->lobby) co_return std::nullopt;
    co_return coop->lobby->runtime;
}

const std::vector<ModRef>* shared_of(const std::vector<LocalBuild>& builds, const std::string& id) {
    for (const auto& [installation, shared] : builds)
        if (installation.id == id) return &shared;
    return nullptr;
}

std::optional<std::string> named_modpack(const LobbyRuntime& wanted) {
    if (wanted.modpack && !wanted.modpack->name.empty()) return wanted.modpack->name;
    return std::nullopt;
}

// The lobby's entries that the installation lacks; none unless the lobby adds mods to a loader.
std::vector<ModRef> missing_for(const LobbyRuntime& wanted, const std::vector<ModRef>& shared) {
    if (wanted.kind != LobbyKind::Loader) return {};
    return mods::missing_entries(wanted.mods, shared);
}

ActiveLobby joined_lobby(const std::string& session_id, api::LobbyInfo info,
                         std::optional<std::string> installation_id) {
    ActiveLobby lobby;
    lobby.role = CoopRole::player();
    lobby.session_id = session_id;
    lobby.server_address = std::move(info.connect.host);
    lobby.host_name = std::move(info.host_name);
    lobby.players = std::move(info.players);
    lobby.player_count = info.player_count;
    lobby.max_players = info.max_players;
    lobby.invite_url = std::move(info.invite_url);
    lobby.runtime = std::move(info.runtime);
    lobby.compatibility = std::move(info.compatibility);
    lobby.status = info.status;
    lobby.installation_id = std::move(installation_id);
    lobby.lobby_ws_task = ws::spawn_lobby_ws(lobby.session_id);
    return lobby;
}

}  // namespace

std::vector<LocalBuild> local_builds() {
    auto all = installation::get_all_installations();
    // Each installation's folders are read apart from the others'.
    auto read = [](installation::model::Installation& installation) {
        auto shared = mods::share_of(installation.id).mods;
        return LocalBuild{std::move(installation), std::move(shared)};
    };
    return wrenfold::runtime::parallel_map(all, read);
}

awaitable<Installation> create_for_lobby(LobbyRuntime wanted) {
    if (const auto& pack = wanted.modpack) {
        modification::modpacks::InstallModpackArgs args{
            .source = pack->source,
            .modpack_id = pack->project_id,
            .modpack_name = pack->name,
            .icon_url = pack->icon_url,
            .website_url = std::nullopt,
            .author = std::nullopt,
            .version_id = pack->version_id,
            .installation_name = std::nullopt,
        };
        co_return co_await modification::modpacks::install_modpack(std::move(args));
    }
    auto add = [settings = runtime::installation_for(wanted)]() mutable {
        return installation::add_installation(std::move(settings));
    };
    co_return co_await spawn_blocking(std::move(add));
}

awaitable<model::LobbySnapshot> join_lobby(std::string session_id) {
    const auto id = normalize_session_id(session_id);
    if (!id) fail("lobby.error.notFound");
    {
        auto coop = co_await COOP.lock();
        if (coop->lobby) throw Error(refuse_already_in_lobby(*coop->lobby));
    }
    std::string token = co_await account_token();

    std::optional<api::LobbyInfo> info;
    try {
        info = co_await api::get_lobby(token, *id);
    } catch (const ApiError& e) {
        throw Error(lobby_error(e), std::current_exception());
    }
    if (!info) fail("lobby.error.notFound");
    if (info->status == model::LobbyStatus::Closed) fail("lobby.error.closed");

    const std::vector<LocalBuild> builds = co_await local_builds_async();
    const auto chosen = runtime::pick_installation(info->runtime, builds);
    model::ClientDescriptor descriptor = chosen ? runtime::describe_client(*chosen, *shared_of(builds, chosen->id))
                                                : runtime::describe_intent(info->runtime);

    std::optional<api::JoinLobbyResponse> response;
    try {
        api::JoinLobbyRequest request{std::move(descriptor)};
        response = co_await api::join_lobby(std::move(token), *id, std::move(request));
    } catch (const ApiError& e) {
        log::get("coop::commands")->warn("coop: join registration failed (continuing): {}", e.what());
    }
    if (response && !response->joined) {
        emit_event("lobby:join_rejected", response->compatibility);
        throw Error(runtime::rejection_key(*response));
    }
    if (response && !response->compatibility.mismatches.empty())
        emit_event("lobby:join_warnings", response->compatibility);

    auto coop = co_await COOP.lock();
    if (coop->lobby) throw Error(refuse_already_in_lobby(*coop->lobby));
    coop->lobby = joined_lobby(*id, std::move(*info), chosen ? std::optional(chosen->id) : std::nullopt);
    auto snapshot = coop->lobby->snapshot();
    emit_event("lobby:state", snapshot);
    co_return snapshot;
}

awaitable<LobbyInstallationChoice> get_lobby_installation_options() {
    LobbyInstallationChoice choice;
    const auto wanted = co_await active_runtime();
    if (!wanted) co_return choice;

    const std::vector<LocalBuild> builds = co_await local_builds_async();
    for (const auto& [installation, shared] : builds) {
        if (!runtime::satisfies(installation, shared, *wanted) && !runtime::accepts_mods_for(installation, *wanted))
            continue;
        choice.options.push_back({installation.id, missing_for(*wanted, shared).size()});
    }
    std::stable_sort(choice.options.begin(), choice.options.end(),
                     [](const auto& a, const auto& b) { return a.missing < b.missing; });
    choice.fallback_name = named_modpack(*wanted).value_or(runtime::installation_for(*wanted).name);
    choice.fallback_downloads = wanted->modpack.has_value();
    co_return choice;
}

awaitable<std::vector<Installation>> get_lobby_candidates() {
    std::vector<Installation> out;
    const auto wanted = co_await active_runtime();
    if (!wanted) co_return out;
    std::vector<LocalBuild> builds = co_await local_builds_async();
    for (auto& [installation, shared] : builds)
        if (runtime::satisfies(installation, shared, *wanted)) out.push_back(std::move(installation));
    co_return out;
}

awaitable<Installation> prepare_lobby_installation(std::optional<std::string> installation_id,
                                                   std::optional<bool> create_new) {
    std::string session_id;
    std::string address;
    LobbyRuntime wanted;
    {
        auto coop = co_await COOP.lock();
        if (!coop->lobby) fail("lobby.error.notFound");
        session_id = coop->lobby->session_id;
        address = coop->lobby->server_address;
        wanted = coop->lobby->runtime;
    }

    std::optional<Installation> chosen;
    if (create_new.value_or(false)) {
        chosen = co_await create_for_lobby(wanted);
    } else if (!installation_id) {
        std::vector<LocalBuild> builds = co_await local_builds_async();
        chosen = runtime::pick_installation(wanted, std::move(builds));
        if (!chosen) chosen = co_await create_for_lobby(wanted);
    } else {
        auto look_up = [id = *installation_id]() -> std::optional<std::pair<Installation, std::vector<ModRef>>> {
            auto found = installation::get_installation(id);
            if (!found) return std::nullopt;
            auto installed = mods::installed_refs(id);
            return std::pair{std::move(*found), std::move(installed)};
        };
        auto found = co_await spawn_blocking(std::move(look_up));
        if (!found) fail("lobby.error.installationNotFound");
        if (!runtime::satisfies(found->first, found->second, wanted) &&
            !runtime::accepts_mods_for(found->first, wanted))
            fail("lobby.error.incompatible");
        chosen = std::move(found->first);
    }

    if (wanted.kind == LobbyKind::Loader) {
        auto read_share = [id = chosen->id] { return mods::share_of(id).mods; };
        const auto shared = co_await spawn_blocking(std::move(read_share));
        if (auto missing = missing_for(wanted, shared); !missing.empty())
            co_await mods::install(*chosen, std::move(missing));
    }

    const std::string label = named_modpack(wanted).value_or("Co-op " + wanted.mc_version);
    auto write_entry = [&installation = *chosen, &address, &label] {
        servers_dat::upsert_coop_server(installation, address, label);
    };
    co_await spawn_blocking(std::move(write_entry));

    {
        // A lobby joined meanwhile is not the one this installation was made for.
        auto coop = co_await COOP.lock();
        if (coop->lobby && coop->lobby->session_id == session_id) {
            coop->lobby->installation_id = chosen->id;
            emit_event("lobby:state", coop->lobby->snapshot());
        }
    }
    co_return std::move(*chosen);
}

}  // namespace wrenfold::coop::commands
