/*
 * Answers a player's skin, cape or head picture by handing deliver_cached a cache path and a
 * function that fetches the picture afresh. The fetch functions ask get_player_skin for the
 * texture URL and download it; a head is then rendered from the skin. get_player_skin gives
 * nothing for a failed request as well as when signed out, so both end as kNoSkin here. A nickname
 * is first turned into an id and then takes the same way as an id.
 */
#include "skins/heads.hpp"

#include <fmt/format.h>

#include "api/skin/head.hpp"
#include "api/skin/skin.hpp"
#include "platform/error.hpp"
#include "platform/text.hpp"
#include "skins/service.hpp"
#include "skins/texture_cache.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::skins {

namespace asio = boost::asio;
using api::skin::CachedKind;

namespace {

asio::awaitable<std::string> skin_url_of(std::string id) {
    const std::optional<SkinProfile> profile = co_await get_player_skin(std::move(id));
    if (!profile || !profile->skin_url) throw Error(std::string(kNoSkin));
    co_return *profile->skin_url;
}

asio::awaitable<std::string> fetch_texture(std::string id, bool cape) {
    const std::optional<SkinProfile> profile = co_await get_player_skin(std::move(id));
    // A missing profile and a missing URL both become nullopt, so one check covers them.
    const std::optional<std::string> url = profile ? (cape ? profile->cape_url : profile->skin_url) : std::nullopt;
    if (!url) throw Error(std::string(kNoSkin));
    co_return co_await api::skin::download_texture(*url);
}

asio::awaitable<std::string> fetch_head(std::string id, std::uint32_t size) {
    const std::string url = co_await skin_url_of(std::move(id));
    const std::string skin = co_await api::skin::download_texture(url);
    co_return api::skin::render_head(skin, size);
}

}  // namespace

asio::awaitable<std::string> texture_of(std::string id, bool cape) {
    std::optional<std::filesystem::path> file;
    // The id becomes part of a file name, so an id that is not a plain identifier gets no cache
    // file.
    if (api::skin::is_plain_identifier(id)) file = texture_cache_path(id, cape ? "cape" : "skin");
    // The lambda is no coroutine itself: fetch_texture takes its own copy of the id, so the
    // captures need not outlive the call.
    api::skin::CachedFetch fetch = [id, cape] { return fetch_texture(id, cape); };
    co_return co_await api::skin::deliver_cached(std::move(file), std::move(fetch), CachedKind::Texture,
                                                 "skin texture");
}

asio::awaitable<std::string> get_player_head(std::string id, std::optional<std::uint32_t> size) {
    // Settled once, so that the file name and the rendered picture agree on the size.
    const std::uint32_t effective = api::skin::head_size(size);
    api::skin::CachedFetch fetch = [id, effective] { return fetch_head(id, effective); };
    std::optional<std::filesystem::path> file = api::skin::head_cache_path(id, effective);
    co_return co_await api::skin::deliver_cached(std::move(file), std::move(fetch), CachedKind::Head, "player head");
}

asio::awaitable<std::string> get_head_by_name(std::string nickname, std::optional<std::uint32_t> size) {
    util::http::ApiRequest lookup(
        "GET", fmt::format("{}/api/users/profiles/minecraft/{}", service_base_url(), text::path_segment(nickname)));
    lookup.context = "skins: profile by name";
    lookup.retry = util::http::RetryPolicy::remote_read();
    const NamedProfile named = co_await std::move(lookup).json<NamedProfile>();
    co_return co_await get_player_head(named.id, size);
}

}  // namespace wrenfold::skins
