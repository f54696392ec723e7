#pragma once

// Heads and textures of skins-service players, each through the cached
// delivery of api::skin::deliver_cached.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "platform/json/codec.hpp"

namespace wrenfold::skins {

// The answer texts for a player the service has no skin (or cape) for.
inline constexpr std::string_view kNoSkin = "skins.error.noSkin";

// The name lookup's answer; only its id is read.
struct NamedProfile {
    std::string id;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "NamedProfile";
    static constexpr auto json_fields() { return std::tuple{json::field<&NamedProfile::id>("id").required()}; }
};

// The skin (cape false) or cape texture file of player `id`, bytes as
// downloaded. Throws kNoSkin, or the download's error when no cache file
// can answer.
boost::asio::awaitable<std::string> texture_of(std::string id, bool cape);

// The head PNG of player `id`, cached as "heads/<id>_<size>.png".
boost::asio::awaitable<std::string> get_player_head(std::string id, std::optional<std::uint32_t> size);

// The head of the player named `nickname`: the service's name lookup (whose
// failure is answered as it is, with no cache), then get_player_head.
boost::asio::awaitable<std::string> get_head_by_name(std::string nickname, std::optional<std::uint32_t> size);

}  // namespace wrenfold::skins
