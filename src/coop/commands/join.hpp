#pragma once

// The player's side of a lobby: joining it by its code, choosing or making
// the installation it is played with, bringing over the lobby's content and
// putting its relay first in the game's server list. Errors are
// wrenfold::Error whose text is a "lobby." key or the failing step's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "coop/model.hpp"
#include "installation/model.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::coop::commands {

struct LobbyInstallationOption {
    std::string installation_id;
    // The lobby's content entries it lacks; 0 unless the lobby is of kind "loader".
    std::uint64_t missing = 0;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "LobbyInstallationOption";
    static constexpr auto json_fields() {
        using json::field;
        using O = LobbyInstallationOption;
        return std::tuple{field<&O::installation_id>("installation_id"), field<&O::missing>("missing")};
    }
    bool operator==(const LobbyInstallationOption&) const = default;
};

struct LobbyInstallationChoice {
    // Fewest missing first; equal counts in registry order.
    std::vector<LobbyInstallationOption> options;
    std::string fallback_name;
    // A new installation means installing the lobby's modpack.
    bool fallback_downloads = false;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "LobbyInstallationChoice";
    static constexpr auto json_fields() {
        using json::field;
        using C = LobbyInstallationChoice;
        return std::tuple{field<&C::options>("options"), field<&C::fallback_name>("fallback_name"),
                          field<&C::fallback_downloads>("fallback_downloads")};
    }
    bool operator==(const LobbyInstallationChoice&) const = default;
};

// An installation and the content entries it can share.
using LocalBuild = std::pair<installation::model::Installation, std::vector<model::ModRef>>;

// Every installation in registry order with its share, the installations
// read side by side on the parallel pool. Blocking work: it reads every
// content folder, so a command takes it once.
std::vector<LocalBuild> local_builds();

// A new installation for the lobby's build: its modpack installed, or an
// empty one of its game version and loader.
boost::asio::awaitable<installation::model::Installation> create_for_lobby(model::LobbyRuntime wanted);

boost::asio::awaitable<model::LobbySnapshot> join_lobby(std::string session_id);
boost::asio::awaitable<LobbyInstallationChoice> get_lobby_installation_options();
boost::asio::awaitable<std::vector<installation::model::Installation>> get_lobby_candidates();
boost::asio::awaitable<installation::model::Installation> prepare_lobby_installation(
    std::optional<std::string> installation_id, std::optional<bool> create_new);

}  // namespace wrenfold::coop::commands
