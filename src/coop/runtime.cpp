#include "coop/runtime.hpp"

#include <algorithm>
#include <cctype>

#include "coop/api.hpp"
#include "platform/text.hpp"
#include "platform/unicode/unicode.hpp"

namespace wrenfold::coop::runtime {

using installation::model::LoaderType;
using model::LoaderKind;
using model::LobbyKind;

namespace {

LoaderKind kind_of(LoaderType t) {
    switch (t) {
        case LoaderType::Forge:
            return LoaderKind::Forge;
        case LoaderType::NeoForge:
            return LoaderKind::NeoForge;
        case LoaderType::Fabric:
            return LoaderKind::Fabric;
        case LoaderType::Quilt:
            return LoaderKind::Quilt;
    }
    return LoaderKind::Vanilla;
}

LoaderKind kind_of(const std::optional<model::LoaderRef>& loader) {
    return loader ? loader->type : LoaderKind::Vanilla;
}

// Steps shared by the host's and the player's description.
RuntimeRequest describe(const Installation& installation) {
    RuntimeRequest out;
    out.mc_version = installation.version;
    model::LoaderRef loader{loader_kind_of(installation), std::nullopt};
    if (installation.modloader) loader.version = installation.modloader->version;
    out.loader = std::move(loader);
    if (const auto& pack = installation.linked_modpack)
        out.modpack = model::ModpackRef{pack->source, pack->project_id, pack->version_id, pack->name, pack->icon_url};
    return out;
}

bool same_modpack(const installation::model::LinkedModpack& linked, const model::ModpackRef& wanted) {
    return text::iequals(linked.source, wanted.source) && linked.project_id == wanted.project_id &&
           linked.version_id == wanted.version_id;
}

}  // namespace

LoaderKind loader_kind_of(const Installation& installation) {
    return installation.modloader ? kind_of(installation.modloader->type) : LoaderKind::Vanilla;
}

bool versions_equal(std::string_view a, std::string_view b) {
    return text::iequals(unicode::trim(a), unicode::trim(b));
}

std::string content_key(const ModRef& ref) {
    return unicode::to_lower(ref.source) + ":" + ref.project_id;
}

bool is_present(const ModRef& wanted, const std::vector<ModRef>& local) {
    const std::string key = content_key(wanted);
    return std::any_of(local.begin(), local.end(), [&](const ModRef& have) {
        return content_key(have) == key && versions_equal(have.version_id, wanted.version_id);
    });
}

namespace {

// The version as versions_equal compares it.
std::string folded_version(std::string_view version) {
    std::string out(unicode::trim(version));
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

PresentEntries::PresentEntries(const std::vector<ModRef>& local) {
    for (const auto& have : local) keys_.emplace(content_key(have), folded_version(have.version_id));
}

bool PresentEntries::contains(const ModRef& wanted) const {
    return keys_.contains({content_key(wanted), folded_version(wanted.version_id)});
}

RuntimeRequest describe_host(const Installation& installation, std::vector<ModRef> shared) {
    RuntimeRequest out = describe(installation);
    if (installation.modloader && !installation.linked_modpack) out.mods = std::move(shared);
    return out;
}

ClientDescriptor describe_client(const Installation& installation, std::vector<ModRef> shared) {
    ClientDescriptor out = describe(installation);
    out.mods = std::move(shared);
    return out;
}

ClientDescriptor describe_intent(const LobbyRuntime& runtime) {
    return ClientDescriptor{runtime.mc_version, runtime.loader, runtime.modpack, runtime.mods};
}

bool satisfies(const Installation& installation, const std::vector<ModRef>& installed, const LobbyRuntime& runtime) {
    if (!versions_equal(installation.version, runtime.mc_version)) return false;
    switch (runtime.kind) {
        case LobbyKind::Vanilla:
            return true;
        case LobbyKind::Loader: {
            if (loader_kind_of(installation) != kind_of(runtime.loader)) return false;
            const PresentEntries present(installed);
            return std::all_of(runtime.mods.begin(), runtime.mods.end(),
                               [&](const ModRef& m) { return present.contains(m); });
        }
        case LobbyKind::Modpack:
            return installation.linked_modpack && runtime.modpack &&
                   same_modpack(*installation.linked_modpack, *runtime.modpack);
    }
    return false;
}

bool accepts_mods_for(const Installation& installation, const LobbyRuntime& runtime) {
    return runtime.kind == LobbyKind::Loader && versions_equal(installation.version, runtime.mc_version) &&
           loader_kind_of(installation) == kind_of(runtime.loader) && !installation.linked_modpack;
}

std::optional<Installation> pick_installation(const LobbyRuntime& runtime,
                                              std::vector<std::pair<Installation, std::vector<ModRef>>> candidates) {
    std::vector<Installation> kept;
    for (auto& [installation, installed] : candidates)
        if (satisfies(installation, installed, runtime)) kept.push_back(std::move(installation));
    const LoaderKind wanted = kind_of(runtime.loader);
    std::stable_sort(kept.begin(), kept.end(), [&](const Installation& a, const Installation& b) {
        return loader_kind_of(a) == wanted && loader_kind_of(b) != wanted;
    });
    if (kept.empty()) return std::nullopt;
    return std::move(kept.front());
}

Installation installation_for(const LobbyRuntime& runtime) {
    std::string name = "Co-op " + runtime.mc_version;
    std::optional<installation::model::Modloader> modloader;
    if (runtime.loader) {
        std::optional<LoaderType> type;
        switch (runtime.loader->type) {
            case LoaderKind::Fabric:
                type = LoaderType::Fabric;
                name += " Fabric";
                break;
            case LoaderKind::Forge:
                type = LoaderType::Forge;
                name += " Forge";
                break;
            case LoaderKind::NeoForge:
                type = LoaderType::NeoForge;
                name += " NeoForge";
                break;
            case LoaderKind::Quilt:
                type = LoaderType::Quilt;
                name += " Quilt";
                break;
            case LoaderKind::Vanilla:
                break;
        }
        if (type) modloader = installation::model::Modloader{*type, runtime.loader->version};
    }
    Installation out = Installation::make(std::move(name), runtime.mc_version);
    out.modloader = std::move(modloader);
    return out;
}

std::string rejection_key(const api::JoinLobbyResponse& response) {
    if (response.reason && *response.reason == "LOBBY_FULL") return "lobby.error.full";
    for (const auto& m : response.compatibility.mismatches) {
        if (m.enforcement != "block") continue;
        if (m.field == "mods") return "lobby.error.modsMismatch";
        if (m.field == "loader" || m.field == "loader_version") return "lobby.error.loaderMismatch";
        if (m.field == "modpack" || m.field == "modpack_version") return "lobby.error.modpackMismatch";
        if (m.field == "mc_version") return "lobby.error.mcVersionMismatch";
        return "lobby.error.incompatible";
    }
    return "lobby.error.incompatible";
}

}  // namespace wrenfold::coop::runtime
