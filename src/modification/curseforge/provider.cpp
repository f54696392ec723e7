#include "modification/curseforge/provider.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/origins.hpp"
#include "modification/cdn.hpp"
#include "modification/curseforge/files.hpp"
#include "modification/curseforge/models.hpp"
#include "modification/curseforge/repository.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/unicode/unicode.hpp"
#include "util/http/api_error.hpp"

namespace wrenfold::modification::curseforge {

namespace files {

const models::CurseForgeFile* preferred_file(const std::vector<models::CurseForgeFile>& list) {
    for (const auto& f : list)
        if (f.release_type == 1) return &f;
    return list.empty() ? nullptr : &list.front();
}

std::string files_path(std::string_view project_id) {
    return "/mods/" + text::path_segment(project_id) + "/files";
}

std::string project_page(std::string_view project_id) {
    return config::origins::get("curseforge_site").value_or("") + "/minecraft/mc-mods/" +
           text::path_segment(project_id);
}

boost::asio::awaitable<models::CurseForgeFilesResponse> list_files(std::string path, std::string_view label,
                                                                     util::http::Pairs pairs) {
    // The request is a named local: g++ 12 may destroy a temporary of a co_await expression twice.
    auto request = repository::curseforge_get(path, label).query(pairs);
    co_return co_await std::move(request).json<models::CurseForgeFilesResponse>();
}

}  // namespace files

namespace provider {

using categories::CfCategoriesResponse;
using categories::CurseForgeCategory;
using models::CurseForgeMod;

namespace {

constexpr std::string_view kGameId = "432";

auto logger() {
    return log::get("modification::curseforge::provider");
}

// The CurseForge class of a project type, as sent.
std::string_view class_text(std::string_view project_type) {
    if (project_type == "shader") return "6552";
    if (project_type == "resourcepack") return "12";
    if (project_type == "modpack") return "4471";
    return "6";
}

std::int64_t class_number(std::string_view project_type) {
    return std::stoll(std::string(class_text(project_type)));
}

std::string_view sort_field(std::optional<std::string_view> sort) {
    if (sort == "downloads") return "6";
    if (sort == "follows") return "2";
    if (sort == "updated") return "3";
    if (sort == "newest") return "11";
    return "1";  // relevance
}

std::int32_t as_int32(std::uint64_t v) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int32_t>::max()));
}

model::Modification to_modification(CurseForgeMod mod, std::int64_t class_id, std::string_view project_type) {
    model::Modification m;
    m.id = std::to_string(mod.id);
    m.name = std::move(mod.name);
    m.slug = std::move(mod.slug);
    m.project_type = std::string(project_type);
    m.description = std::move(mod.summary);
    if (mod.logo && mod.logo->thumbnail_url) m.icon_url = cdn::rewrite_curseforge_cdn(*mod.logo->thumbnail_url);
    if (!mod.authors.empty()) m.author = std::move(mod.authors.front().name);
    m.downloads = mod.download_count;
    m.follows = 0;
    m.website_url = mod.links.website_url.value_or("");
    m.date = std::move(mod.date_modified);
    for (auto& c : mod.categories)
        if (c.class_id == class_id && c.parent_category_id == class_id) m.loader.push_back(std::move(c.slug));
    if (!mod.screenshots.empty() && mod.screenshots.front().url)
        m.featured_gallery = cdn::rewrite_curseforge_cdn(*mod.screenshots.front().url);
    return m;
}

// "[1,2]" for the wanted slugs found under the class, in the order asked;
// nothing when none is.
std::optional<std::string> category_ids(const std::vector<CurseForgeCategory>& all,
                                        const std::vector<std::string_view>& wanted, std::int64_t class_id) {
    std::vector<std::string> ids;
    for (const auto slug : wanted) {
        const auto it = std::find_if(all.begin(), all.end(), [&](const CurseForgeCategory& c) {
            return c.slug == slug && c.class_id == class_id;
        });
        if (it != all.end()) ids.push_back(std::to_string(it->id));
    }
    if (ids.empty()) return std::nullopt;
    std::string out = "[";
    for (const auto& id : ids) out += (out.size() > 1 ? "," : "") + id;
    return out + "]";
}

}  // namespace

std::optional<std::string_view> curseforge_loader_type(std::optional<std::string_view> loader) {
    if (!loader) return std::nullopt;
    const std::string lower = unicode::to_lower(*loader);
    if (lower == "forge") return "1";
    if (lower == "fabric") return "4";
    if (lower == "quilt") return "5";
    if (lower == "neoforge") return "6";
    return std::nullopt;
}

awaitable<CategoriesRef> get_or_init_curseforge_categories(CategoriesCell& cell) {
    const auto fetch = []() -> awaitable<std::vector<CurseForgeCategory>> {
        auto request = repository::curseforge_get("/categories?gameId=432", "CurseForge categories");
        auto answer = co_await std::move(request).json<CfCategoriesResponse>();
        co_return std::move(answer.data);
    };
    const std::reference_wrapper<std::vector<CurseForgeCategory>> list = co_await cell.get_or_init(fetch);
    co_return &list.get();
}

awaitable<CategoriesRef> get_or_init_curseforge_categories() {
    return get_or_init_curseforge_categories(CURSEFORGE_CATEGORIES);
}

awaitable<std::vector<ApiCategory>> CurseForge::categories(std::string project_type) const {
    const std::int64_t class_id = class_number(project_type);
    const auto& all = *co_await get_or_init_curseforge_categories();
    std::vector<ApiCategory> out;
    for (const auto& c : all)
        if (c.class_id == class_id && c.parent_category_id == class_id && !c.is_class) out.push_back({c.slug, c.name});
    co_return out;
}

awaitable<model::ModificationPage> CurseForge::search(const SearchParams& params) const {
    const std::string_view class_id_text = class_text(params.project_type);
    const std::int64_t class_id = class_number(params.project_type);
    util::http::Pairs pairs{{"gameId", std::string(kGameId)},
                            {"classId", std::string(class_id_text)},
                            {"pageSize", std::to_string(params.page_size)},
                            {"index", std::to_string(params.offset)},
                            {"sortField", std::string(sort_field(params.sort))},
                            {"sortOrder", "desc"}};
    if (params.query && !params.query->empty()) pairs.emplace_back("searchFilter", *params.query);
    if (params.game_version) pairs.emplace_back("gameVersion", *params.game_version);
    if (const auto loader = curseforge_loader_type(params.loader)) pairs.emplace_back("modLoaderType", *loader);
    if (!params.categories.empty()) {
        std::optional<std::string> failure;
        CategoriesRef all = nullptr;
        try {
            all = co_await get_or_init_curseforge_categories();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) logger()->error("[CurseForge] Failed to load categories: {}", *failure);
        if (all)
            if (auto ids = category_ids(*all, params.categories, class_id)) pairs.emplace_back("categoryIds", *ids);
    }
    // Excluded categories have no CurseForge query; they are not sent.

    auto request = repository::curseforge_get("/mods/search", "CurseForge search").query(pairs);
    auto answer = co_await std::move(request).json<models::CurseForgeSearchResponse>();
    model::ModificationPage page;
    page.mods.reserve(answer.data.size());
    for (auto& mod : answer.data) page.mods.push_back(to_modification(std::move(mod), class_id, params.project_type));
    page.pagination = {as_int32(params.offset), as_int32(params.page_size), answer.pagination.total_count};
    co_return page;
}

awaitable<std::optional<RemoteVersion>> CurseForge::latest_version(std::string project_id,
                                                                   std::string current_version_id,
                                                                   std::optional<std::string> loader,
                                                                   std::string game_version) const {
    util::http::Pairs pairs{{"pageSize", "10"}, {"gameVersion", game_version}};
    if (const auto type = curseforge_loader_type(loader)) pairs.emplace_back("modLoaderType", *type);
    std::string path = files::files_path(project_id);
    models::CurseForgeFilesResponse answer;
    try {
        answer = co_await files::list_files(std::move(path), "CurseForge mod files", std::move(pairs));
    } catch (const util::http::ApiError& e) {
        // A project the key may not see has nothing to offer; any other
        // failure is the caller's to report, never "up to date".
        if (e.innermost().status() == 403) co_return std::nullopt;
        throw;
    }
    const models::CurseForgeFile* candidate = files::preferred_file(answer.data);
    if (!candidate) co_return std::nullopt;
    std::string id = std::to_string(candidate->id);
    if (id == current_version_id) co_return std::nullopt;
    co_return RemoteVersion{std::move(id), candidate->file_name};
}

}  // namespace provider
}  // namespace wrenfold::modification::curseforge
