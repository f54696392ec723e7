#pragma once

// The host's lobby commands, the player's leave, the service check and the
// lobby read, and the routines the join commands share with them. Errors
// are wrenfold::Error whose text is a "lobby." key or a service error's
// display text.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "coop/lobby.hpp"
#include "coop/model.hpp"
#include "coop/mods.hpp"
#include "util/http/api_error.hpp"

namespace wrenfold::coop::commands {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// The launcher-account token, or throws "lobby.error.accountUnavailable"
// (signed in, no usable token) or "lobby.error.signInRequired".
awaitable<std::string> account_token();
// The signed-in account's nickname, or "".
awaitable<std::string> account_name();
// "lobby.error.serviceUnavailable" for HTTP 500 to 599 (inside retries
// too), else the error's display text.
std::string lobby_error(const util::http::ApiError& error);
// With COOP held: shows the page the lobby it is in; the refusal text.
std::string refuse_already_in_lobby(const ActiveLobby& lobby);
// Ends the active lobby here and on the service; never fails.
awaitable<void> close_current_lobby();

awaitable<model::LobbySnapshot> create_lobby(std::string installation_id,
                                             std::optional<model::CompatibilityPolicy> compatibility);
awaitable<model::LobbySnapshot> change_lobby_installation(std::string installation_id);
awaitable<void> close_lobby();
awaitable<void> leave_lobby();
awaitable<void> kick_lobby_player(std::string uuid);
// Milliseconds the lookup took.
awaitable<std::uint32_t> refresh_lobby(std::string session_id);
awaitable<bool> coop_service_online();
awaitable<std::optional<model::LobbySnapshot>> get_lobby_state();
mods::ModShare get_lobby_mod_share(const std::string& installation_id);

}  // namespace wrenfold::coop::commands
