#pragma once

// The client of the launcher backend's skins service: the skin profiles of
// its players, and the skin and cape of the signed-in backend account. Every
// request reads the base URL and the account's token afresh; nothing is kept.
//
//   auto request = skins::service_request("POST", "me/session", "skins: game session", token);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "platform/json/codec.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::skins {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// The largest skin or cape file the service is sent.
inline constexpr std::uint64_t kMaxTextureBytes = 524288;

// The answer texts the page translates.
inline constexpr std::string_view kSignInRequired = "skins.error.signInRequired";
inline constexpr std::string_view kFileUnreadable = "skins.error.fileUnreadable";
inline constexpr std::string_view kTooLarge = "skins.error.tooLarge";
inline constexpr std::string_view kCapeSubscription = "skins.error.capeSubscription";
inline constexpr std::string_view kCapeFailed = "skins.error.capeFailed";

// The service's skin record of one player. Absent URLs are written as null.
struct SkinProfile {
    std::string id;  // also names the player's cache files
    std::string name;
    std::optional<std::string> skin_url;
    std::string model;
    std::optional<std::string> cape_url;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "SkinProfile";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&SkinProfile::id>("id").required(), field<&SkinProfile::name>("name").required(),
                          field<&SkinProfile::skin_url>("skin_url"), field<&SkinProfile::model>("model").required(),
                          field<&SkinProfile::cape_url>("cape_url")};
    }
    bool operator==(const SkinProfile&) const = default;
};

// A saved skin put on the account: the profile after the last step that
// succeeded, and why the cape did not go on, if it did not.
struct AppliedSkin {
    SkinProfile profile;
    std::optional<std::string> cape_error;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "AppliedSkin";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&AppliedSkin::profile>("profile").required(),
                          field<&AppliedSkin::cape_error>("cape_error")};
    }
};

// The skins service base URL: the skins_api_base_url setting, else the
// backend's built-in one. Throws config::origins::NotConfigured when both
// are empty.
std::string service_base_url();

// A request to "<base>/public/skins/<path>" with `label` and the bearer
// token; one attempt, the configured time-out. `path` is inserted as given:
// callers percent-encode ids (text::path_segment).
util::http::ApiRequest service_request(std::string method, std::string_view path, std::string label,
                                       std::string token);

// The backend account's access token; throws Error(kSignInRequired) without one.
awaitable<std::string> token();

// A skin or cape file's bytes, not decoded. Throws Error(kFileUnreadable)
// or, before reading, Error(kTooLarge) for a file above kMaxTextureBytes.
awaitable<std::string> read_texture(std::string path);

// The profile of player `id`; none for a blank id, when signed out, or when
// the request fails (logged). Never throws.
awaitable<std::optional<SkinProfile>> get_player_skin(std::string id);

// The signed-in account's profile; none when signed out. Throws the
// request's ApiError.
awaitable<std::optional<SkinProfile>> get_my_skin();

// Uploads and resets of the account's skin and cape. Each success forgets the
// player's cached heads and textures. Throw kSignInRequired (before the file
// is touched), read_texture's errors, or the request's ApiError.
awaitable<SkinProfile> upload_skin(std::string path, std::string model);
awaitable<SkinProfile> upload_cape(std::string path);
awaitable<SkinProfile> reset_skin();
awaitable<SkinProfile> reset_cape();

// The saved skin `id` as the account's skin, and its cape (or no cape) after
// it. A failed cape step keeps the skin and is told in cape_error.
awaitable<AppliedSkin> apply_saved_skin_to_wrenfold(std::string id, std::string model);

}  // namespace wrenfold::skins
