#pragma once

// The skins of Mojang players: the records of Mojang's profile API and session
// server, the lookup of a player's textures by
// name with its memory (PROFILE_CACHE), texture downloads through the mirror
// setting, and the clearing of an account's cached textures. Head rendering
// and the file caches are in head.hpp; the Minecraft services profile records
// in model/mojang_account_info.hpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/json/codec.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/uuid.hpp"

namespace wrenfold::api::skin {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// ---- Mojang's public profile services ---------------------------------------

// The profile API's answer to a name.
struct MojangProfile {
    std::string id;
    std::string name;

    static constexpr std::string_view json_name = "MojangProfile";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&MojangProfile::id>("id").required(), field<&MojangProfile::name>("name").required()};
    }
};

struct MinecraftSessionProfileProperty {
    std::string name;
    std::optional<std::string> signature;  // kept, never checked
    std::string value;                     // Base64 of a Textures document

    static constexpr std::string_view json_name = "MinecraftSessionProfileProperty";
    static constexpr auto json_fields() {
        using json::field;
        using P = MinecraftSessionProfileProperty;
        return std::tuple{field<&P::name>("name").required(), field<&P::signature>("signature"),
                          field<&P::value>("value").required()};
    }
};

// The session server's signed profile.
struct MinecraftSessionProfileResponse {
    std::string id;
    std::string name;
    std::vector<std::string> profile_actions;
    std::vector<MinecraftSessionProfileProperty> properties;

    static constexpr std::string_view json_name = "MinecraftSessionProfileResponse";
    static constexpr auto json_fields() {
        using json::field;
        using R = MinecraftSessionProfileResponse;
        return std::tuple{field<&R::id>("id").required(), field<&R::name>("name").required(),
                          field<&R::profile_actions>("profileActions").required(),
                          field<&R::properties>("properties").required()};
    }
};

struct TextureMetadata {
    std::string model;  // as the service names it; passed on

    static constexpr std::string_view json_name = "TextureMetadata";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&TextureMetadata::model>("model").required()};
    }
    bool operator==(const TextureMetadata&) const = default;
};

struct Texture {
    std::string url;
    std::optional<TextureMetadata> metadata;

    static constexpr std::string_view json_name = "Texture";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&Texture::url>("url").required(), field<&Texture::metadata>("metadata")};
    }
    bool operator==(const Texture&) const = default;
};

struct TexturesList {
    std::optional<Texture> cape;
    std::optional<Texture> skin;

    static constexpr std::string_view json_name = "TexturesList";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&TexturesList::cape>("CAPE"), field<&TexturesList::skin>("SKIN")};
    }
    bool operator==(const TexturesList&) const = default;
};

// A player's textures: the decoded textures property, and what
// get_skin_profile answers.
struct Textures {
    std::string profile_id;
    std::string profile_name;
    TexturesList textures;
    std::uint64_t timestamp = 0;

    static constexpr std::string_view json_name = "Textures";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&Textures::profile_id>("profileId").required(),
                          field<&Textures::profile_name>("profileName").required(),
                          field<&Textures::textures>("textures").required(),
                          field<&Textures::timestamp>("timestamp").required()};
    }
    bool operator==(const Textures&) const = default;
};

// ---- the memory of lookups --------------------------------------------------

// The user-facing answer for a player without a skin.
inline constexpr std::string_view kNotFound = "Скин по данному нику или ссылке не найден";

inline constexpr std::chrono::seconds kTexturesLifetime{3600};
inline constexpr std::chrono::seconds kMissLifetime{300};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct CacheEntry {
    std::optional<Textures> cached;  // nothing: a remembered miss
    std::chrono::steady_clock::time_point fetched_at;
};

// Lookups by lower-cased player name. No bound and no eviction: an entry is
// replaced by the next stored lookup of its key or removed by name.
struct ProfileCache {
    std::unordered_map<std::string, CacheEntry> entries;
    MonotonicClock now = [] { return std::chrono::steady_clock::now(); };
};

// Held only to read, store or remove one entry, never across a request.
inline sync::Guarded<ProfileCache> PROFILE_CACHE;

// Tests: ages entries by `clock` instead of the steady clock; nothing puts
// the steady clock back. Drops every entry.
void TEST_replace_profile_cache_clock(MonotonicClock clock);

// ---- lookups ----------------------------------------------------------------

// The textures of a player name, from PROFILE_CACHE while its entry is fresh
// (textures an hour, a miss five minutes), else from fetch_textures; a found
// player and a miss are stored, other failures leave the memory as it was.
// Throws the failure, whose what() is the answer's text (kNotFound for a miss).
awaitable<Textures> resolve_textures(std::string name);

// The two requests behind resolve_textures, without the memory: profile API
// name lookup, then the session server's profile, whose first property is
// decoded. Throws ApiError (kNotFound for 404 or an empty answer),
// base64::DecodeError, json::Error, or Error("empty properties array"); a
// profile without a skin throws kNotFound.
awaitable<Textures> fetch_textures(std::string name);

// The bytes of a texture image (through rewrite_textures_url). Throws ApiError.
awaitable<std::string> download_texture(std::string url);

// `url` with the texture server's https origin (its first occurrence)
// replaced by the mojang_textures_base_url setting; unchanged when the
// setting is unset or empty.
std::string rewrite_textures_url(const std::string& url);

// Which setting a base URL comes from.
enum class BaseSetting { MojangApi, MojangSession };

// The setting without trailing "/" when it is set and not empty, else
// `default_base`.
std::string resolve_base_url(BaseSetting setting, std::string default_base);

// Forgets the remembered lookup of a player name (lower-cased).
void forget_profile(std::string_view name);

// Deletes the cached heads and textures of the account `uuid` (hyphenated
// lower-case text): every file named "<uuid>_..." in "cache/heads" and
// "cache/textures" of the launcher directory, and with a username its
// remembered lookup. Failures are ignored.
void forget_cached_textures(const std::string& uuid, const std::optional<std::string>& username);

}  // namespace wrenfold::api::skin
