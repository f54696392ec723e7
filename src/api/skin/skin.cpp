/*
 * Turns a player name into textures and downloads them, with an in-memory cache of lookups in
 * front. resolve_textures asks the cache first, then fetch_textures, which makes two requests in
 * order: the name gives an id, and the id gives the profile holding the encoded textures. Base
 * URLs and texture URLs pass through the mirror settings, read anew on each call. The shared cache
 * is locked only for short steps, never during a request. Forgetting an account clears both its
 * remembered lookup and its files on disk.
 */
#include "api/skin/skin.hpp"

#include <filesystem>
#include <system_error>

#include "config/common_config.hpp"
#include "config/folders.hpp"
#include "config/origins.hpp"
#include "platform/base64/base64.hpp"
#include "platform/net/url.hpp"
#include "platform/text.hpp"
#include "platform/unicode/unicode.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::api::skin {

namespace fs = std::filesystem;
using wrenfold::config::common_config::COMMON_CONFIG;
namespace origins = wrenfold::config::origins;
using util::http::ApiRequest;
using util::http::RetryPolicy;

namespace {

// Callers append paths that begin with "/", so "base//" must become "base" to avoid doubled
// slashes.
std::string without_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

ApiRequest lookup_request(std::string url, std::string_view label) {
    ApiRequest request("GET", std::move(url));
    request.context = std::string(label);
    request.retry = RetryPolicy::remote_read();
    return request;
}

// Every access to the cache by name goes through this key, so "Steve" and "steve" share one entry.
std::string cache_key(std::string_view name) {
    return unicode::to_lower(name);
}

// The fresh entry of `key` as an answer: the textures, or nothing for a
// remembered miss. Absent when there is no fresh entry.
std::optional<std::optional<Textures>> fresh_entry(const std::string& key) {
    auto cache = PROFILE_CACHE.lock();
    const auto it = cache->entries.find(key);
    if (it == cache->entries.end()) return std::nullopt;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(cache->now() - it->second.fetched_at);
    // A miss expires sooner, so a player who gains a skin is found after 300 seconds at most
    // rather than 3600. An entry whose age equals its lifetime is already stale.
    const auto lifetime = it->second.cached ? kTexturesLifetime : kMissLifetime;
    if (age >= lifetime) return std::nullopt;
    return it->second.cached;
}

void store(const std::string& key, std::optional<Textures> textures) {
    auto cache = PROFILE_CACHE.lock();
    const auto now = cache->now();
    cache->entries.insert_or_assign(key, CacheEntry{std::move(textures), now});
}

}  // namespace

void TEST_replace_profile_cache_clock(MonotonicClock clock) {
    auto cache = PROFILE_CACHE.lock();
    cache->now = std::move(clock);
    // The stored times came from the previous clock, and ages measured against the new one would
    // mean nothing.
    cache->entries.clear();
}

std::string resolve_base_url(BaseSetting setting, std::string default_base) {
    std::optional<std::string> configured;
    {
        // The block ends the lock as soon as the setting has been copied.
        auto config = COMMON_CONFIG->lock();
        const auto& network = config->network_settings;
        configured = setting == BaseSetting::MojangApi ? network.mojang_api_base_url : network.mojang_session_base_url;
    }
    if (!configured || configured->empty()) return default_base;
    return without_trailing_slashes(std::move(*configured));
}

std::string rewrite_textures_url(const std::string& url) {
    std::optional<std::string> mirror = COMMON_CONFIG->lock()->network_settings.mojang_textures_base_url;
    if (!mirror || mirror->empty()) return url;
    const auto origin = origins::get("mojang_textures");
    if (!origin || origin->empty()) return url;
    const auto at = url.find(*origin);
    if (at == std::string::npos) return url;
    std::string out = url;
    // Only the origin is swapped and the rest of the URL stays: with origin "O" and mirror "M/",
    // "O/texture/x" becomes "M/texture/x".
    out.replace(at, origin->size(), without_trailing_slashes(std::move(*mirror)));
    return out;
}

awaitable<Textures> fetch_textures(std::string name) {
    const std::string api = resolve_base_url(BaseSetting::MojangApi, origins::require("mojang_api"));
    auto profile_request =
        lookup_request(fmt::format("{}/users/profiles/minecraft/{}", api, text::path_segment(name)), "Player lookup");
    const MojangProfile profile = co_await std::move(profile_request).json_or_not_found<MojangProfile>(kNotFound);

    const std::string session =
        resolve_base_url(BaseSetting::MojangSession, origins::require("mojang_session"));
    auto session_request =
        lookup_request(fmt::format("{}/session/minecraft/profile/{}?unsigned=false", session, text::path_segment(profile.id)),
                       "Player profile lookup");
    const auto signed_profile =
        co_await std::move(session_request).json_or_not_found<MinecraftSessionProfileResponse>(kNotFound);

    // The host is that of the base URL actually used, so with a mirror configured the error names
    // the mirror.
    const ErrorClass unreadable{ErrorKind::Unreadable, 0, net::host_of(session)};
    if (signed_profile.properties.empty()) throw Error("empty properties array", unreadable);
    // The first property carries the textures, whatever it is called. Bytes
    // that do not decode are the session server's fault, not the player's:
    // the decoder's text, said as an answer that does not read.
    Textures textures;
    try {
        const std::string document = base64::decode_checked(signed_profile.properties.front().value);
        textures = json::from_text<Textures>(document);
    } catch (const Error& e) {
        throw Error(e.what(), unreadable);
    }
    // A profile without a skin counts as a miss, which resolve_textures then remembers. The check
    // stands after the try block so that its error is not rethrown as unreadable.
    if (!textures.textures.skin) throw Error(std::string(kNotFound));
    co_return textures;
}

awaitable<Textures> resolve_textures(std::string name) {
    const std::string key = cache_key(name);
    // The outer optional says whether a fresh entry exists, the inner one whether the player was
    // found.
    if (auto remembered = fresh_entry(key)) {
        if (!*remembered) throw Error(std::string(kNotFound));
        co_return std::move(**remembered);
    }
    std::optional<Textures> found;
    std::exception_ptr failure;
    try {
        found = co_await fetch_textures(name);
    } catch (const std::exception& e) {
        // The message text alone marks a miss. An error with other wording, such as a network
        // failure, is not stored, and the next call asks again.
        if (e.what() == kNotFound) store(key, std::nullopt);
        failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    // No lock spans the requests, so two simultaneous lookups of one name may both fetch; the
    // later store replaces the earlier.
    store(key, found);
    co_return std::move(*found);
}

awaitable<std::string> download_texture(std::string url) {
    ApiRequest request = lookup_request(rewrite_textures_url(url), "Skin texture download");
    co_return co_await std::move(request).bytes();
}

void forget_profile(std::string_view name) {
    const std::string key = cache_key(name);
    PROFILE_CACHE.lock()->entries.erase(key);
}

void forget_cached_textures(const std::string& uuid, const std::optional<std::string>& username) {
    if (username) forget_profile(*username);
    const fs::path cache = config::folders::FILE_UTIL->launcher_dir / "cache";
    // The "_" closes the id, so the prefix matches that account's files at every size, such as
    // "<uuid>_64.png", but not a longer id that begins alike.
    const std::string prefix = uuid + "_";
    for (const char* folder : {"heads", "textures"}) {
        std::error_code ec;
        // A missing folder sets ec and the loop body never runs. An error while stepping ends this
        // folder only, as ec is new for each one.
        for (fs::directory_iterator it(cache / folder, ec), end; !ec && it != end; it.increment(ec)) {
            // Non-UTF-8 bytes cannot match a UTF-8 prefix, so comparing raw bytes is the same.
            const std::string name = it->path().filename().string();
            if (name.starts_with(prefix)) {
                // A separate code keeps a failed removal from ending the scan through ec.
                std::error_code ignored;
                fs::remove(it->path(), ignored);
            }
        }
    }
}

}  // namespace wrenfold::api::skin
