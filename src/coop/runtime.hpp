#pragma once

// The launcher's own rules for matching game builds in co-op play: how an
// installation is described to the co-op service, whether an installation
// runs a lobby's build or can be brought to it, which one to use, how a new
// one is set up, and which key explains a refused join. Pure functions.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coop/model.hpp"
#include "installation/model.hpp"

namespace wrenfold::coop::api {
struct JoinLobbyResponse;
}

namespace wrenfold::coop::runtime {

using installation::model::Installation;
using model::ClientDescriptor;
using model::LobbyRuntime;
using model::ModRef;
using model::RuntimeRequest;

// The loader kind of an installation ("vanilla" without a mod loader).
model::LoaderKind loader_kind_of(const Installation& installation);

// Game versions and content version ids: trimmed of White_Space, compared
// ignoring ASCII case.
bool versions_equal(std::string_view a, std::string_view b);
// The source lower-cased, ":" and the project id as it is.
std::string content_key(const ModRef& ref);
// Whether `wanted` is among `local` by content key and version.
bool is_present(const ModRef& wanted, const std::vector<ModRef>& local);

// `local` indexed once for many is_present questions, with the same answers.
class PresentEntries {
  public:
    explicit PresentEntries(const std::vector<ModRef>& local);
    bool contains(const ModRef& wanted) const;

  private:
    std::set<std::pair<std::string, std::string>> keys_;  // content key, folded version
};

// The host's build; a vanilla or modpack installation shares no content.
RuntimeRequest describe_host(const Installation& installation, std::vector<ModRef> shared);
// A joining player's build, with all of its shared content.
ClientDescriptor describe_client(const Installation& installation, std::vector<ModRef> shared);
// The lobby's own build, as the player will set it up.
ClientDescriptor describe_intent(const LobbyRuntime& runtime);

bool satisfies(const Installation& installation, const std::vector<ModRef>& installed, const LobbyRuntime& runtime);
// A "loader" lobby of the same game version and loader, and no modpack: the
// lacking content can be added.
bool accepts_mods_for(const Installation& installation, const LobbyRuntime& runtime);
// The first satisfying candidate, those of the lobby's loader kind first.
std::optional<Installation> pick_installation(const LobbyRuntime& runtime,
                                              std::vector<std::pair<Installation, std::vector<ModRef>>> candidates);
// A new, unregistered installation named "Co-op <version>[ <Loader>]".
Installation installation_for(const LobbyRuntime& runtime);
// The translation key of a refused join.
std::string rejection_key(const api::JoinLobbyResponse& response);

}  // namespace wrenfold::coop::runtime
