#include "support/curseforge/fake.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace wrenfold::testing::curseforge {

using nlohmann::json;

namespace {

json file_value(const FileFixture& f) {
    json deps = json::array();
    for (const auto& [mod_id, relation] : f.dependencies) deps.push_back({{"modId", mod_id}, {"relationType", relation}});
    json out = {{"id", f.id},
                {"gameId", 432},
                {"fileName", f.file_name},
                {"fileLength", f.file_length},
                {"releaseType", f.release_type},
                {"fileDate", "2024-01-01T00:00:00Z"},
                {"gameVersions", f.game_versions},
                {"dependencies", deps}};
    if (f.display_name) out["displayName"] = *f.display_name;
    out["downloadUrl"] = f.download_url ? json(*f.download_url) : json(nullptr);
    return out;
}

json pagination(std::size_t count) {
    return {{"index", 0}, {"pageSize", 50}, {"resultCount", count}, {"totalCount", count}};
}

json mod_value(const ModFixture& m) {
    json authors = json::array();
    for (std::size_t i = 0; i < m.authors.size(); ++i)
        authors.push_back({{"id", 100 + i}, {"name", m.authors[i]}, {"url", "https://example.invalid/a"}});
    json categories = json::array();
    for (std::size_t i = 0; i < m.categories.size(); ++i) {
        const auto& [slug, class_id, parent] = m.categories[i];
        categories.push_back({{"id", 900 + i}, {"gameId", 432}, {"name", "Name of " + slug}, {"slug", slug},
                              {"classId", class_id}, {"parentCategoryId", parent}});
    }
    json screenshots = json::array();
    for (const auto& s : m.screenshots) screenshots.push_back({{"id", 1}, {"url", s}, {"thumbnailUrl", s + "?thumb"}});
    json out = {{"id", m.id},
                {"gameId", 432},
                {"name", m.name},
                {"slug", fmt::format("project-{}", m.id)},
                {"summary", "about " + m.name},
                {"downloadCount", 5000000000LL},
                {"thumbsUpCount", 7},
                {"authors", authors},
                {"links", m.website_url ? json{{"websiteUrl", *m.website_url}} : json::object()},
                {"categories", categories},
                {"dateModified", "2024-02-03T04:05:06.789Z"},
                {"screenshots", screenshots}};
    out["logo"] = m.logo_thumbnail ? json{{"id", 1}, {"thumbnailUrl", *m.logo_thumbnail}, {"url", "https://x/logo.png"}}
                                   : json(nullptr);
    return out;
}

}  // namespace

std::string file_json(const FileFixture& f) {
    return file_value(f).dump();
}

std::string files_json(const std::vector<FileFixture>& files) {
    json list = json::array();
    for (const auto& f : files) list.push_back(file_value(f));
    return json{{"data", list}, {"pagination", pagination(files.size())}}.dump();
}

std::string mod_json(const ModFixture& m) {
    return mod_value(m).dump();
}

std::string search_json(const std::vector<ModFixture>& mods, int total) {
    json list = json::array();
    for (const auto& m : mods) list.push_back(mod_value(m));
    return json{{"data", list},
                {"pagination", {{"index", 999}, {"pageSize", 999}, {"resultCount", mods.size()}, {"totalCount", total}}}}
        .dump();
}

std::string categories_json() {
    const auto entry = [](int id, std::string slug, std::optional<int> class_id, std::optional<int> parent,
                          std::optional<bool> is_class) {
        json c = {{"id", id},
                  {"gameId", 432},
                  {"name", "The " + slug},
                  {"slug", slug},
                  {"url", "https://www.curseforge.com/minecraft/" + slug},
                  {"iconUrl", "https://media.forgecdn.net/" + slug + ".png"},
                  {"dateModified", "2020-01-01T00:00:00Z"},
                  {"displayIndex", id}};
        if (class_id) c["classId"] = *class_id;
        if (parent) c["parentCategoryId"] = *parent;
        if (is_class) c["isClass"] = *is_class;
        return c;
    };
    json list = json::array({
        entry(6, "mc-mods", 6, 6, true),
        entry(1, "adventure", 6, 6, false),
        entry(3, "tech-sub", 6, 1, std::nullopt),
        entry(2, "magic", 6, 6, std::nullopt),
        entry(12, "texture-packs", 12, 12, true),
        entry(4, "medieval", 12, 12, false),
        entry(4471, "modpacks", 4471, 4471, true),
        entry(5, "quests", 4471, 4471, false),
        entry(8, "loose", std::nullopt, std::nullopt, std::nullopt),
    });
    return json{{"data", list}}.dump();
}

FileFixture CdnServer::file(std::int64_t id, const std::string& file_name, const std::string& bytes) {
    return file(id, file_name, bytes, {http::Reply::text(bytes).header("Content-Type", "application/java-archive")});
}

FileFixture CdnServer::file(std::int64_t id, const std::string& file_name, const std::string& bytes,
                            std::vector<http::Reply> replies) {
    const std::string path = fmt::format("/files/{}/{}/file.jar", id / 1000, ++next_);
    server_.route(path, std::move(replies));
    FileFixture f;
    f.id = id;
    f.display_name = "Display " + file_name;
    f.file_name = file_name;
    f.download_url = server_.url(path);
    f.file_length = bytes.size();
    return f;
}

std::size_t CdnServer::served(const FileFixture& f) const {
    if (!f.download_url) return 0;
    return server_.requests(f.download_url->substr(server_.origin().size())).size();
}

CurseForgeFake::CurseForgeFake() {
    server_.route("/v1/categories", http::Reply::json(categories_json()));
}

void CurseForgeFake::files(const std::string& project_id, std::vector<FileFixture> all,
                           std::optional<std::vector<FileFixture>> for_game_version) {
    const std::string body = files_json(all);
    const std::optional<std::string> filtered =
        for_game_version ? std::optional<std::string>(files_json(*for_game_version)) : std::nullopt;
    server_.handle("/v1/mods/" + project_id + "/files", [body, filtered](const http::CapturedRequest& r) {
        if (filtered && r.query.find("gameVersion=") != std::string::npos) return http::Reply::json(*filtered);
        return http::Reply::json(body);
    });
}

void CurseForgeFake::file(const std::string& project_id, const FileFixture& f) {
    server_.route(fmt::format("/v1/mods/{}/files/{}", project_id, f.id),
                  http::Reply::json(json{{"data", file_value(f)}}.dump()));
}

void CurseForgeFake::search(std::string body) {
    server_.route("/v1/mods/search", http::Reply::json(std::move(body)));
}

}  // namespace wrenfold::testing::curseforge
