/*
 * Orders loader versions, picks the builds that fit a game version and fetches the live Fabric and
 * Quilt lists. Version texts become LoaderVersionKey values, and newest_first compares these for
 * both the NeoForge filter and the Quilt list. A fetch first builds its URL with loader_list_url,
 * which can refuse the id before a request is made, and then hands it to the shared
 * fetch_loader_list.
 */
#include "api/version_list_repository/loader_lists.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "config/common_config.hpp"
#include "platform/text.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::api::version_list_repository {

namespace {

// An unsigned 32-bit decimal: an optional "+", then digits only, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    // Catches a lone "+" as well as empty text, which would otherwise read as 0.
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // The 64-bit sum cannot wrap, because the check below runs after each digit and keeps `n`
        // within 32 bits. "4294967295" is accepted, "4294967296" is not.
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

using text::split;

// The arguments are swapped to reverse the ascending key order. Equal keys give false both ways,
// as std::stable_sort requires.
bool newest_first(std::string_view a, std::string_view b) {
    return loader_version_sort_key(b) < loader_version_sort_key(a);
}

}  // namespace

// "0.26.0-beta.7" gives parts 0, 26, 0, release false and pre_release 7, so it sorts below
// "0.26.0" and above "0.25.1". A piece that is not a number counts as 0. Parts compare
// lexicographically, so "1.2" sorts below "1.2.0".
LoaderVersionKey loader_version_sort_key(std::string_view version) {
    LoaderVersionKey key;
    const auto dash = version.find('-');
    const auto main = version.substr(0, dash);
    for (const auto piece : split(main, '.')) key.parts.push_back(parse_u32(piece).value_or(0));
    if (dash != std::string_view::npos) {
        key.release = false;
        // Only the last dotted piece after the first dash counts: "beta.7" gives 7, while plain
        // "beta" gives 0.
        key.pre_release = parse_u32(split(version.substr(dash + 1), '.').back()).value_or(0);
    }
    return key;
}

std::optional<std::string> neoforge_prefix_for_mc(std::string_view game_version) {
    const auto pieces = split(game_version, '.');
    for (const auto piece : pieces)
        for (const char c : piece)
            if (c < '0' || c > '9') return std::nullopt;
    if (pieces[0] == "1") {
        // The trailing dot keeps neighbours apart: "1.21.1" gives "21.1.", which does not match
        // "21.10.5".
        if (pieces.size() == 2) return fmt::format("{}.0.", pieces[1]);
        if (pieces.size() == 3) return fmt::format("{}.{}.", pieces[1], pieces[2]);
        return std::nullopt;
    }
    return fmt::format("{}.", game_version);
}

std::vector<std::string> filter_neoforge_versions(const std::vector<std::string>& neoforge_versions,
                                                  std::string_view game_version) {
    const auto prefix = neoforge_prefix_for_mc(game_version);
    // Without a prefix there is nothing to match, so the answer is empty rather than the whole
    // list.
    if (!prefix) return {};
    std::vector<std::string> out;
    for (const auto& v : neoforge_versions)
        if (v.starts_with(*prefix)) out.push_back(v);
    // Versions with equal keys, such as "21.0.1-alpha" and "21.0.1-beta", keep their input order.
    std::stable_sort(out.begin(), out.end(), newest_first);
    return out;
}

std::optional<OptifineVersion> pick_optifine_build(std::vector<OptifineVersion> builds, bool with_forge) {
    // Filtering comes before the choice, so a preview build that names a Forge build wins over a
    // regular one that does not.
    if (with_forge) std::erase_if(builds, [](const OptifineVersion& b) { return !names_forge_build(b); });
    if (builds.empty()) return std::nullopt;
    // Searches from the end: files a, b, preview_c give b, while preview_a, preview_b fall through
    // to preview_b. Moving the element out is fine because `builds` is this function's own copy.
    for (auto it = builds.rbegin(); it != builds.rend(); ++it)
        if (!it->filename.starts_with("preview_")) return std::move(*it);
    return std::move(builds.back());
}

std::string encode_path_segment(std::string_view s) {
    return text::percent_encode(s);
}

namespace {

// `url` is taken by value so that it lives in the coroutine frame. `context` is only a view, so
// its text must outlive the request; the callers below pass string literals.
boost::asio::awaitable<std::vector<LoaderMetaItem>> fetch_loader_list(std::string url,
                                                                      std::string_view context) {
    util::http::ApiRequest request("GET", std::move(url));
    request.context = context;
    request.retry = util::http::RetryPolicy::remote_read();
    co_return co_await std::move(request).json<std::vector<LoaderMetaItem>>();
}

// A game version id is sent as one path segment, whatever it holds. An id of
// dots alone would be a dot segment, which names another resource ("/loader/.."
// is "/versions"), so there is no loader list of such an id.
std::string loader_list_url(std::string base, std::string_view path, std::string_view game_version) {
    // "1.20.1" passes because it holds other characters, and an empty id passes too; ".." throws.
    if (!game_version.empty() && game_version.find_first_not_of('.') == std::string_view::npos)
        throw wrenfold::Error(fmt::format("{} is not a game version id", text::quoted(game_version)), ErrorKind::Invalid);
    return std::move(base) + std::string(path) + encode_path_segment(game_version);
}

}  // namespace

boost::asio::awaitable<std::vector<LoaderMetaItem>> fetch_fabric_versions(std::string game_version) {
    auto url = loader_list_url(wrenfold::config::common_config::get_fabric_meta_base_url(),
                               "/v2/versions/loader/", game_version);
    co_return co_await fetch_loader_list(std::move(url), "Fabric versions");
}

boost::asio::awaitable<std::vector<LoaderMetaItem>> fetch_quilt_versions(std::string game_version) {
    auto url = loader_list_url(wrenfold::config::common_config::get_quilt_meta_base_url(),
                               "/v3/versions/loader/", game_version);
    auto items = co_await fetch_loader_list(std::move(url), "Quilt versions");
    // Sorted here because fetch_loader_list returns the items in the order of the answer; items
    // with equal version keys keep that order.
    std::stable_sort(items.begin(), items.end(), [](const LoaderMetaItem& a, const LoaderMetaItem& b) {
        return newest_first(a.loader.version, b.loader.version);
    });
    co_return items;
}

}  // namespace wrenfold::api::version_list_repository
