/*
 * Builds requests to the Modrinth API and turns the answers into the program's own types. Base
 * address and key are read from the settings for each request, with an empty setting counting as
 * unset. The category and loader tags are fetched when the shared repository is built and are also
 * written to a file. Searches go from a SearchQuery through search_facets to a page of
 * modifications, while version lookups are static and work without the tags.
 */
#include "modification/modrinth/repository.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/common_config.hpp"
#include "config/folders.hpp"
#include "config/origins.hpp"
#include "modification/cdn.hpp"
#include "platform/log.hpp"
#include "platform/net/url.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"
#include "platform/unicode/unicode.hpp"
#include "util/http/api_error.hpp"

namespace wrenfold::modification::modrinth::repository {

namespace fs = std::filesystem;
using categories::ModrinthCategory;
using models::ModrinthLoader;
using models::ModrinthProjects;
using models::ModrinthProjectVersion;

namespace {

auto logger() {
    return log::get("modification::modrinth::repository");
}

// The member pointer picks the field, so both settings share the rule for empty texts. The value
// is copied out in the same statement that takes the lock, so callers hold no reference into the
// configuration.
std::optional<std::string> setting(std::optional<std::string> config::common_config::NetworkSettings::*key) {
    auto value = config::common_config::COMMON_CONFIG->lock()->network_settings.*key;
    if (value && value->empty()) value.reset();
    return value;
}

// One value as a JSON list of one string: ["fabric"].
std::string one_element_list(std::string_view value) {
    return "[" + json::to_text(std::string(value)) + "]";
}

// Turns a malformed address, for instance from a mistyped base setting, into an "Invalid URL"
// error before a request is made. It returns its own argument by reference, so the string passed
// in must outlive the use.
const std::string& parsed_or_invalid(const std::string& address) {
    try {
        (void)net::Url::parse(address);
    } catch (const std::exception& e) {
        throw Error(fmt::format("Invalid URL: {}", e.what()), classify(e));
    }
    return address;
}

model::Modification to_modification(models::ModrinthMod hit, const std::string& project_type) {
    model::Modification m;
    m.id = std::move(hit.project_id);
    // Byte index of the first character that is not whitespace. It advances by the encoded length,
    // so an ideographic space (three bytes in UTF-8) moves it by 3. A title of whitespace alone
    // gives its size, for which substr returns an empty text.
    const std::size_t first = [&] {
        std::size_t i = 0;
        while (i < hit.title.size()) {
            const auto [c, n] = text::decode_utf8_at(hit.title, i);
            if (!text::is_unicode_whitespace(c)) break;
            i += n;
        }
        return i;
    }();
    m.name = hit.title.substr(first);
    m.slug = std::move(hit.slug);
    m.project_type = project_type;
    m.description = std::move(hit.description);
    m.icon_url = cdn::rewrite_modrinth_cdn(hit.icon_url);
    m.author = std::move(hit.author);
    m.downloads = hit.downloads;
    m.follows = hit.follows;
    // Uses m.id because hit.project_id has already been moved from. Type "mod" and id "abc" end
    // the address in "/mod/abc".
    m.website_url = config::origins::get("modrinth_site").value_or("") + "/" + project_type + "/" + m.id;
    m.date = std::move(hit.date_modified);
    m.versions = std::move(hit.versions);
    m.loader = std::move(hit.categories);
    // The featured picture wins, then the first of the gallery; with neither the field stays
    // unset.
    if (hit.featured_gallery)
        m.featured_gallery = cdn::rewrite_modrinth_cdn(*hit.featured_gallery);
    else if (!hit.gallery.empty())
        m.featured_gallery = cdn::rewrite_modrinth_cdn(hit.gallery.front());
    return m;
}

}  // namespace

std::string get_modrinth_base_url() {
    // Callers append paths that start with "/", so trailing ones are stripped: "host/v2//" becomes
    // "host/v2". A configured address is used as it stands, without adding "/v2".
    if (auto base = setting(&config::common_config::NetworkSettings::modrinth_base_url)) {
        while (!base->empty() && base->back() == '/') base->pop_back();
        return *base;
    }
    return config::origins::require("modrinth_api") + "/v2";
}

std::optional<std::string> get_modrinth_api_key() {
    return setting(&config::common_config::NetworkSettings::modrinth_api_key);
}

util::http::ApiRequest modrinth_request(std::string url) {
    util::http::ApiRequest request("GET", std::move(url));
    // The key is read anew for each request, so a changed setting counts from the next one.
    // credential_header is called on an rvalue, hence the move out and the assignment back.
    if (auto key = get_modrinth_api_key())
        request = std::move(request).credential_header("Authorization", std::move(*key),
                                                       util::http::Credential::Optional);
    request.context = "Modrinth API";
    request.retry = util::http::RetryPolicy::remote_read();
    return request;
}

// Modrinth joins groups with "and" and the entries of one group with "or". Type "mod", categories
// "Fabric" and "!tech" and versions "1.20,,1.21" give
// [["project_type:mod"],["categories:fabric"],["categories:!tech"],["versions:1.20","versions:1.21"]].
std::string search_facets(const SearchQuery& query) {
    const auto group = [](std::string_view facet) { return "[" + json::to_text(std::string(facet)) + "]"; };
    std::string out = "[" + group("project_type:" + query.project_type);
    for (const auto& c : query.categories) out += "," + group("categories:" + unicode::to_lower(c));
    if (query.game_version) {
        std::string versions;
        std::string_view rest = *query.game_version;
        for (;;) {
            const auto comma = rest.find(',');
            const std::string_view piece = rest.substr(0, comma);
            // Empty pieces are dropped, so "," alone yields no version group at all.
            if (!piece.empty()) {
                if (!versions.empty()) versions += ',';
                versions += json::to_text("versions:" + std::string(piece));
            }
            // Must come before remove_prefix: npos + 1 wraps to 0, and the loop would read the
            // last piece forever.
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (!versions.empty()) out += ",[" + versions + "]";
    }
    return out + "]";
}

awaitable<ModrinthRepository> ModrinthRepository::make() {
    const fs::path file = config::folders::FILE_UTIL->launcher_dir / "modrinth-categories.json";
    // The file exists from the first attempt on, even when every request fails.
    const auto touch = [&file] {
        std::error_code ec;
        if (fs::exists(file, ec)) return;
        paths::write_atomically_or_throw(file, "", paths::unique_temp_beside(file), 0644);
    };
    // Awaited outside the try blocks below, so a file that cannot be created fails the
    // construction before any request is made.
    co_await runtime::spawn_blocking(touch);

    ModrinthRepository repo;
    try {
        repo.categories = co_await modrinth_get_json<std::vector<ModrinthCategory>>(get_modrinth_base_url() +
                                                                                    "/tag/category");
    } catch (const std::exception&) {
        // Without the tags the search still works; the list stays as it is.
    }
    try {
        auto loaders = co_await modrinth_get_json<std::vector<ModrinthLoader>>(get_modrinth_base_url() + "/tag/loader");
        // Runs only once the whole answer has been read. A loader that supports two project types
        // yields two entries, which differ only in the type.
        for (auto& loader : loaders)
            for (auto& type : loader.supported_project_types)
                repo.categories.push_back({loader.icon, loader.name, std::move(type), "loader"});
    } catch (const std::exception&) {
    }
    logger()->debug("Loaded modrinth categories: {}", repo.categories.size());

    const std::string text = json::to_text(repo.categories);
    // Replaces the file even when both requests failed, so it then holds the empty list.
    const auto write = [&file, &text] {
        paths::write_atomically_or_throw(file, text, paths::unique_temp_beside(file), 0644);
    };
    co_await runtime::spawn_blocking(write);
    co_return repo;
}

namespace {

// The two keys of a version that a version number needs.
struct VersionNumber {
    std::string id;
    std::string version_number;

    static constexpr std::string_view json_name = "VersionNumber";
    static constexpr auto json_fields() {
        return std::make_tuple(json::field<&VersionNumber::id>("id").required(),
                               json::field<&VersionNumber::version_number>("version_number").required());
    }
};

// The ids travel in the query string, so this also bounds the length of each address.
constexpr std::size_t kVersionBatch = 100;

}  // namespace

awaitable<std::map<std::string, std::string>> version_numbers(std::vector<std::string> ids) {
    std::map<std::string, std::string> out;
    const std::string url = get_modrinth_base_url() + "/versions";
    parsed_or_invalid(url);
    // 250 ids make three requests, of 100, 100 and 50; std::min stops the last batch at the end of
    // the list. No ids means no request, though the address is still checked above.
    for (std::size_t at = 0; at < ids.size(); at += kVersionBatch) {
        const std::vector<std::string> batch(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                             ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kVersionBatch)));
        auto asking = modrinth_get_json<std::vector<VersionNumber>>(
            net::append_query(url, util::http::Pairs{{"ids", json::to_text(batch)}}));
        for (auto& v : co_await std::move(asking)) out[std::move(v.id)] = std::move(v.version_number);
    }
    co_return out;
}

awaitable<models::ModrinthProjects> ModrinthRepository::get_raw_modifications(const SearchQuery& query) const {
    util::http::Pairs pairs{{"limit", std::to_string(query.page_size)}, {"offset", std::to_string(query.offset)}};
    // The sort order goes out under the name "index". Unset options are left out rather than sent
    // empty.
    if (query.sort) pairs.emplace_back("index", *query.sort);
    if (query.query) pairs.emplace_back("query", *query.query);
    pairs.emplace_back("facets", search_facets(query));
    const std::string url = get_modrinth_base_url() + "/search";
    co_return co_await modrinth_get_json<ModrinthProjects>(net::append_query(parsed_or_invalid(url), pairs));
}

awaitable<model::ModificationPage> ModrinthRepository::get_modifications(SearchQuery query,
                                                                         std::optional<std::string> loader) const {
    // The loader becomes one more category and so a group of its own, which hits must match
    // besides the others.
    if (loader) query.categories.push_back(std::move(*loader));
    ModrinthProjects answer;
    try {
        answer = co_await get_raw_modifications(query);
    } catch (const std::exception& e) {
        logger()->warn("Failed to fetch modrinth modifications: {}", e.what());
        // Keeps the message and carries the failure's kind over through classify.
        throw Error(e.what(), classify(e));
    }
    model::ModificationPage page;
    page.mods.reserve(answer.hits.size());
    for (auto& hit : answer.hits) page.mods.push_back(to_modification(std::move(hit), query.project_type));
    // Taken from the answer, not the query, so the page shows the range the server says it used.
    page.pagination = {answer.offset, answer.limit, answer.total_hits};
    co_return page;
}

awaitable<std::vector<ModrinthProjectVersion>> ModrinthRepository::get_mod_versions(
    std::string project_id, std::optional<std::string> loader, std::optional<std::string> game_version) {
    const std::string url = get_modrinth_base_url() + "/project/" + text::percent_encode(project_id) + "/version";
    parsed_or_invalid(url);
    util::http::Pairs pairs;
    if (loader) pairs.emplace_back("loaders", one_element_list(*loader));
    // Sent whole as one list entry: unlike search_facets, this does not split at commas, so pass a
    // single game version.
    if (game_version) pairs.emplace_back("game_versions", one_element_list(*game_version));
    co_return co_await modrinth_get_json<std::vector<ModrinthProjectVersion>>(net::append_query(url, pairs));
}

awaitable<ModrinthProjectVersion> ModrinthRepository::get_version(std::string version_id) {
    co_return co_await modrinth_get_json<ModrinthProjectVersion>(get_modrinth_base_url() + "/version/" +
                                                                 text::percent_encode(version_id));
}

// The pointer refers to the object held by `cell`, so a caller with its own cell must keep that
// cell alive as long as the pointer.
awaitable<ModrinthRepositoryRef> get_or_init_modrinth(ModrinthRepositoryCell& cell) {
    const auto build = [] { return ModrinthRepository::make(); };
    try {
        const std::reference_wrapper<ModrinthRepository> repo = co_await cell.get_or_init(build);
        co_return &repo.get();
    } catch (const std::exception& e) {
        throw Error(fmt::format("Failed to initialize Modrinth: {}", e.what()), classify(e));
    }
}

awaitable<ModrinthRepositoryRef> get_or_init_modrinth() {
    return get_or_init_modrinth(MODRINTH_REPOSITORY);
}

}  // namespace wrenfold::modification::modrinth::repository
